<#
.SYNOPSIS
Installs Quorvel Router Bridge as a Windows service, or upgrades it.

.DESCRIPTION
Copies quorvel-bridge.exe from beside this script into -InstallDir and runs
it as the service QuorvelBridge: automatic start, account
NT AUTHORITY\LocalService (its ports are above 1024, so it needs no more),
restarted 5 seconds after any failure, again and again. Registers the event
source QuorvelBridge, under which the service records its lines in the
Application log. With -Masters and -Readers it sets the Windows Firewall
allow rules "Quorvel bridge masters" (TCP 5567) and "Quorvel bridge readers"
(TCP 5568 and 5569), for those addresses only.

It cannot leave the relay stopped. Every argument is checked before anything
is changed; the new program is staged beside the old one and the firewall
rules are replaced while the old relay still runs; only then is the service
stopped, the program swapped and the service started. If any of that fails,
the old program is put back and started again (a first install is removed
again). One line per step says what happened.

Safe to run again: that is also how to upgrade. Run it in an elevated
PowerShell.

.PARAMETER Masters
Addresses of the masters allowed to connect to port 5567: single IPv4 or
IPv6 addresses, ranges (10.0.0.5-10.0.0.9) or networks (10.0.0.0/24),
separated by commas. Keywords such as Any or LocalSubnet are refused.

.PARAMETER Readers
Addresses of the slaves and dashboards allowed to connect to ports 5568 and
5569, in the same form.

.PARAMETER InstallDir
Where the program is installed; by default
"C:\Program Files\Quorvel Router Bridge".

.EXAMPLE
.\install-service.ps1 -Masters 203.0.113.10 -Readers 198.51.100.21,198.51.100.22
#>
[CmdletBinding()]
param(
  [string[]] $Masters = @(),
  [string[]] $Readers = @(),
  [string] $InstallDir = (Join-Path $env:ProgramFiles 'Quorvel Router Bridge')
)

Set-StrictMode -Version Latest
$ErrorActionPreference = 'Stop'

$ServiceName = 'QuorvelBridge'
$DisplayName = 'Quorvel Router Bridge'
$Description = 'Relays every message from the masters (TCP 5567) to the slaves (5568) and the dashboard (5569).'
$Account = 'NT AUTHORITY\LocalService'
$EventSource = 'QuorvelBridge'
$RuleGroup = 'Quorvel Router Bridge'
$MastersRule = 'Quorvel bridge masters'
$ReadersRule = 'Quorvel bridge readers'
$RestartDelayMs = 5000
$Steps = 8

function Say([string] $Text) { Write-Host $Text }

# ---------------------------------------------------------------------------
# Checks. Nothing in this part changes the system: it reads, and answers
# with the plan or a refusal.

# "-Masters a,b" through powershell.exe -File arrives as one string. The
# addresses are written one by one, none at all for an empty list: a caller
# takes them with @( ), which makes every case an array (a plain assignment
# would give $null for none, whose .Count fails under strict mode).
function Split-Addresses([string[]] $List) {
  @($List) | Where-Object { $_ } | ForEach-Object { $_ -split ',' } |
    ForEach-Object { $_.Trim() } | Where-Object { $_ }
}

# One address as the firewall takes it: an IPv4 or IPv6 address, a network
# with its prefix length, or a range; the reason it is refused otherwise.
function Test-Address([string] $Text) {
  $ip = $null
  $v4 = '^\d{1,3}(\.\d{1,3}){3}$'
  $one = {
    param([string] $Part)
    $parsed = $null
    if ($Part -match '%') { return $null }  # a zone is no remote address
    if (($Part -match $v4 -or $Part -match ':') -and [Net.IPAddress]::TryParse($Part, [ref] $parsed)) {
      return $parsed
    }
    return $null
  }
  if ($Text -match '^(.+)/(\d{1,3})$') {
    $ip = & $one $Matches[1]
    $bits = [int] $Matches[2]
    if (-not $ip) { return "'$Text': '$($Matches[1])' is no IP address" }
    $most = if ($ip.AddressFamily -eq 'InterNetwork') { 32 } else { 128 }
    if ($bits -lt 1 -or $bits -gt $most) { return "'$Text': the prefix length must be 1 to $most" }
    return $null
  }
  if ($Text -match '^([^-]+)-([^-]+)$') {
    $first = & $one $Matches[1]
    $last = & $one $Matches[2]
    if (-not $first -or -not $last) { return "'$Text' is no range of IP addresses" }
    if ($first.AddressFamily -ne $last.AddressFamily) { return "'$Text' mixes IPv4 and IPv6" }
    $a = $first.GetAddressBytes(); $b = $last.GetAddressBytes()
    for ($i = 0; $i -lt $a.Length; $i++) {
      if ($a[$i] -lt $b[$i]) { break }
      if ($a[$i] -gt $b[$i]) { return "'$Text' ends before it starts" }
    }
    return $null
  }
  if (& $one $Text) { return $null }
  if ($Text -match '^[A-Za-z]+$') {
    return "'$Text' is a keyword, not an address: name the machines' own addresses (Any or LocalSubnet would admit others)"
  }
  return "'$Text' is no IP address, network (a.b.c.d/n) or range (a.b.c.d-e.f.g.h)"
}

# The path a service's PathName names: the quoted or unquoted program.
function Get-ProgramOfPathName([string] $PathName) {
  if ($PathName -match '^\s*"([^"]+)"') { return $Matches[1] }
  return ($PathName -split '\s+', 2)[0]
}

# Everything the steps need, read and checked; throws with every refusal.
function Get-Plan {
  $refusals = @()
  $identity = [Security.Principal.WindowsIdentity]::GetCurrent()
  if (-not (New-Object Security.Principal.WindowsPrincipal $identity).IsInRole(
      [Security.Principal.WindowsBuiltInRole]::Administrator)) {
    $refusals += 'run this script in an elevated PowerShell (right-click, Run as administrator)'
  }

  $source = Join-Path $PSScriptRoot 'quorvel-bridge.exe'
  $version = $null
  if (-not (Test-Path -LiteralPath $source -PathType Leaf)) {
    $refusals += "quorvel-bridge.exe is not beside this script in $PSScriptRoot"
  } else {
    $version = (Get-Item -LiteralPath $source).VersionInfo.ProductVersion
    if (-not $version) { $refusals += "$source has no version information: is it the bridge?" }
  }

  $directory = $null
  if (-not ($InstallDir -match '^[A-Za-z]:\\' -or $InstallDir -match '^\\\\[^\\]+\\[^\\]+')) {
    $refusals += "-InstallDir '$InstallDir' is not a full path (such as C:\Program Files\Quorvel Router Bridge)"
  } elseif ($InstallDir.IndexOfAny([IO.Path]::GetInvalidPathChars()) -ge 0) {
    $refusals += "-InstallDir '$InstallDir' holds characters a path cannot hold"
  } elseif (Test-Path -LiteralPath $InstallDir -PathType Leaf) {
    $refusals += "-InstallDir '$InstallDir' is a file, not a folder"
  } else {
    try { $directory = [IO.Path]::GetFullPath($InstallDir) }
    catch { $refusals += "-InstallDir '$InstallDir': $($_.Exception.Message)" }
  }
  $target = $null; $staged = $null; $previous = $null; $inPlace = $false
  if ($directory) {
    $target = Join-Path $directory 'quorvel-bridge.exe'
    $staged = "$target.new"
    $previous = "$target.old"
    if ((Test-Path -LiteralPath $previous) -and -not (Test-Path -LiteralPath $target)) {
      $refusals += "an earlier run stopped half-way: $previous is there without $target; rename it back to quorvel-bridge.exe and run this script again"
    }
    $inPlace = (Test-Path -LiteralPath $source) -and
               ([IO.Path]::GetFullPath($source) -eq $target)
  }

  $masterList = @(Split-Addresses $Masters)
  $readerList = @(Split-Addresses $Readers)
  foreach ($address in $masterList) {
    $why = Test-Address $address
    if ($why) { $refusals += "-Masters $why" }
  }
  foreach ($address in $readerList) {
    $why = Test-Address $address
    if ($why) { $refusals += "-Readers $why" }
  }

  $existing = Get-CimInstance -ClassName Win32_Service -Filter "Name='$ServiceName'"
  $oldProgram = $null
  $oldVersion = $null
  if ($existing) {
    $oldProgram = Get-ProgramOfPathName $existing.PathName
    if (Test-Path -LiteralPath $oldProgram -PathType Leaf) {
      $oldVersion = (Get-Item -LiteralPath $oldProgram).VersionInfo.ProductVersion
    }
  }

  foreach ($module in 'NetSecurity', 'CimCmdlets') {
    if (-not (Get-Module -ListAvailable -Name $module)) { $refusals += "the PowerShell module $module is missing" }
  }

  if ($refusals.Count) {
    throw ("Nothing was changed: " + ($refusals -join '; ') + '.')
  }
  return [pscustomobject] @{
    Source = $source; Version = $version; Directory = $directory; Target = $target
    Staged = $staged; Previous = $previous; InPlace = $inPlace
    Masters = $masterList; Readers = $readerList
    Existing = [bool] $existing; WasRunning = [bool] ($existing -and $existing.State -eq 'Running')
    OldPathName = if ($existing) { $existing.PathName } else { $null }
    OldProgram = $oldProgram; OldVersion = $oldVersion
  }
}

# ---------------------------------------------------------------------------
# Steps. Each returns the text of its one line.

# Retries what fails while the process of a stopped service lets go of its
# program (a moment after the service reports Stopped).
function Invoke-Retrying([scriptblock] $Action) {
  for ($attempt = 1; ; $attempt++) {
    try { & $Action; return }
    catch { if ($attempt -ge 30) { throw }; Start-Sleep -Seconds 1 }
  }
}

function Step-Stage($Plan) {
  if ($Plan.InPlace) { return "Using $($Plan.Target) (version $($Plan.Version)) where it is." }
  New-Item -ItemType Directory -Force -Path $Plan.Directory | Out-Null
  Copy-Item -LiteralPath $Plan.Source -Destination $Plan.Staged -Force
  Unblock-File -LiteralPath $Plan.Staged
  $staged = (Get-Item -LiteralPath $Plan.Staged).VersionInfo.ProductVersion
  if ($staged -ne $Plan.Version) { throw "the copy $($Plan.Staged) says version $staged, not $($Plan.Version)" }
  # A program kept from an earlier upgrade makes room for this one's.
  if (Test-Path -LiteralPath $Plan.Previous) { Remove-Item -LiteralPath $Plan.Previous -Force }
  return "Staged version $($Plan.Version) as $($Plan.Staged)."
}

function Step-EventSource($Plan) {
  $key = "HKLM:\SYSTEM\CurrentControlSet\Services\EventLog\Application\$EventSource"
  $new = -not (Test-Path $key)
  if ($new) { New-Item -Path $key -Force | Out-Null }
  New-ItemProperty -Path $key -Name EventMessageFile -PropertyType ExpandString -Value $Plan.Target -Force | Out-Null
  New-ItemProperty -Path $key -Name TypesSupported -PropertyType DWord -Value 7 -Force | Out-Null
  if ($new) { return "Registered the event source $EventSource in the Application log." }
  return "Event source ${EventSource}: message file $($Plan.Target)."
}

# The new rule is made under a name of its own before the old one goes, so a
# failure leaves the old rule as it was.
function Set-AllowRule($Plan, [string] $Name, [string[]] $Ports, [string[]] $Addresses) {
  $making = "$Name (new)"
  Get-NetFirewallRule -DisplayName $making -ErrorAction SilentlyContinue | Remove-NetFirewallRule
  New-NetFirewallRule -DisplayName $making -Group $RuleGroup -Direction Inbound -Action Allow `
    -Protocol TCP -LocalPort $Ports -RemoteAddress $Addresses -Program $Plan.Target -Profile Any | Out-Null
  Get-NetFirewallRule -DisplayName $Name -ErrorAction SilentlyContinue | Remove-NetFirewallRule
  Get-NetFirewallRule -DisplayName $making | Set-NetFirewallRule -NewDisplayName $Name
}

function Step-Firewall($Plan) {
  $said = @()
  if ($Plan.Masters.Count) {
    Set-AllowRule $Plan $MastersRule @('5567') $Plan.Masters
    $said += "TCP 5567 from $($Plan.Masters -join ', ')"
  } else { $said += '5567 left as it was (no -Masters)' }
  if ($Plan.Readers.Count) {
    Set-AllowRule $Plan $ReadersRule @('5568', '5569') $Plan.Readers
    $said += "TCP 5568, 5569 from $($Plan.Readers -join ', ')"
  } else { $said += '5568 and 5569 left as they were (no -Readers)' }
  $off = @(Get-NetFirewallProfile | Where-Object { -not $_.Enabled })
  if ($off.Count) {
    Write-Warning "Windows Firewall is OFF for the profile(s) $(@($off | ForEach-Object { $_.Name }) -join ', '): every address can reach the ports. Turn it on: Set-NetFirewallProfile -All -Enabled True"
  }
  return "Firewall: $($said -join '; ')."
}

function Stop-Bridge {
  $service = Get-Service -Name $ServiceName -ErrorAction SilentlyContinue
  if (-not $service -or $service.Status -eq 'Stopped') { return $false }
  Stop-Service -Name $ServiceName -Force
  $service.WaitForStatus('Stopped', [TimeSpan]::FromSeconds(30))
  return $true
}

function Step-Stop($Plan) {
  if (Stop-Bridge) { return "Stopped the service $ServiceName (version $($Plan.OldVersion))." }
  if ($Plan.Existing) { return "The service $ServiceName was not running." }
  return "No service $ServiceName yet."
}

function Step-Swap($Plan, $State) {
  if ($Plan.InPlace) { return "Kept $($Plan.Target)." }
  if (Test-Path -LiteralPath $Plan.Target) {
    Invoke-Retrying { Move-Item -LiteralPath $Plan.Target -Destination $Plan.Previous -Force }
    $State.Kept = $true
  }
  Move-Item -LiteralPath $Plan.Staged -Destination $Plan.Target -Force
  $State.Swapped = $true
  if ($State.Kept) { return "Replaced $($Plan.Target) (version $($Plan.OldVersion)) with version $($Plan.Version); the old one is kept as $($Plan.Previous) until the new one runs." }
  return "Installed $($Plan.Target) (version $($Plan.Version))."
}

function Step-Service($Plan, $State) {
  $binaryPath = '"' + $Plan.Target + '"'
  $settings = @{ DisplayName = $DisplayName; PathName = $binaryPath; StartMode = 'Automatic';
                 StartName = $Account; StartPassword = '' }
  if (-not $Plan.Existing) {
    $result = Invoke-CimMethod -ClassName Win32_Service -MethodName Create -Arguments (
      $settings + @{ Name = $ServiceName; ServiceType = [byte]16; ErrorControl = [byte]1;
                     DesktopInteract = $false })
    if ($result.ReturnValue -ne 0) { throw "Win32_Service.Create returned $($result.ReturnValue)" }
    $State.Created = $true
    $did = "Created the service $ServiceName ($DisplayName)"
  } else {
    $instance = Get-CimInstance -ClassName Win32_Service -Filter "Name='$ServiceName'"
    $result = Invoke-CimMethod -InputObject $instance -MethodName Change -Arguments $settings
    if ($result.ReturnValue -ne 0) { throw "Win32_Service.Change returned $($result.ReturnValue)" }
    $State.Changed = $true
    $did = "Updated the service $ServiceName"
  }
  Set-Service -Name $ServiceName -Description $Description
  # Recovery: restart after every failure, the count reset after a day;
  # failureflag 1 counts a stop with an error (a port that could not be
  # bound, exit code 1) as a failure too, so that it is tried again.
  & sc.exe failure $ServiceName reset= 86400 actions= "restart/$RestartDelayMs/restart/$RestartDelayMs/restart/$RestartDelayMs" | Out-Null
  if ($LASTEXITCODE -ne 0) { throw "sc.exe failure returned $LASTEXITCODE" }
  & sc.exe failureflag $ServiceName 1 | Out-Null
  if ($LASTEXITCODE -ne 0) { throw "sc.exe failureflag returned $LASTEXITCODE" }
  return "${did}: program $binaryPath, automatic start, account $Account, restarted $($RestartDelayMs / 1000) s after any failure."
}

# Starts the service and waits until it runs and still runs two seconds
# later; otherwise throws with the service's own error line from the Event
# Log, or its exit codes.
function Start-Bridge {
  $since = Get-Date
  $startFailure = $null
  try { Start-Service -Name $ServiceName } catch { $startFailure = $_.Exception.Message }
  $service = Get-Service -Name $ServiceName
  if (-not $startFailure) {
    try { $service.WaitForStatus('Running', [TimeSpan]::FromSeconds(30)) } catch { }
    Start-Sleep -Seconds 2
    $service.Refresh()
    if ($service.Status -eq 'Running') { return }
  }
  $last = Get-WinEvent -FilterHashtable @{ LogName = 'Application'; ProviderName = $EventSource; Level = 2;
                                           StartTime = $since } -MaxEvents 1 -ErrorAction SilentlyContinue
  $why = if ($last) { $last.Message } else {
    $instance = Get-CimInstance -ClassName Win32_Service -Filter "Name='$ServiceName'"
    $codes = "exit code $($instance.ExitCode), service-specific exit code $($instance.ServiceSpecificExitCode)"
    if ($startFailure) { "$startFailure ($codes)" } else { $codes }
  }
  throw "it is $($service.Status): $why"
}

function Step-Start($Plan) {
  Start-Bridge
  return "Started the service ${ServiceName}: version $($Plan.Version) is running."
}

function Step-Tidy($Plan, $State) {
  if ($State.Kept -and (Test-Path -LiteralPath $Plan.Previous)) {
    try { Remove-Item -LiteralPath $Plan.Previous -Force }
    catch { return "Done; $($Plan.Previous) could not be deleted yet: $($_.Exception.Message)" }
    return "Done; deleted the previous program $($Plan.Previous)."
  }
  return 'Done.'
}

# Puts back what the steps from the stop on had changed, and starts the old
# program again. Each action is one line.
function Undo-Install($Plan, $State) {
  try {
    if (Stop-Bridge) { Say "[undo] Stopped the service $ServiceName." }
    if ($State.Swapped) {
      Invoke-Retrying { Move-Item -LiteralPath $Plan.Target -Destination $Plan.Staged -Force }
      if ($State.Kept) {
        Move-Item -LiteralPath $Plan.Previous -Destination $Plan.Target -Force
        Say "[undo] Put the old program (version $($Plan.OldVersion)) back as $($Plan.Target); the new one is $($Plan.Staged)."
      } else {
        Say "[undo] Moved the new program back to $($Plan.Staged)."
      }
    }
    if ($State.Created) {
      & sc.exe delete $ServiceName | Out-Null
      if ($LASTEXITCODE -ne 0) { throw "sc.exe delete returned $LASTEXITCODE" }
      Say "[undo] Deleted the service $ServiceName made by this run."
      return
    }
    if ($State.Changed -and $Plan.OldPathName -and $Plan.OldPathName -ne ('"' + $Plan.Target + '"')) {
      $instance = Get-CimInstance -ClassName Win32_Service -Filter "Name='$ServiceName'"
      $result = Invoke-CimMethod -InputObject $instance -MethodName Change -Arguments @{ PathName = $Plan.OldPathName }
      if ($result.ReturnValue -ne 0) { throw "Win32_Service.Change returned $($result.ReturnValue)" }
      Say "[undo] The service runs $($Plan.OldPathName) again."
    }
    if ($Plan.WasRunning) {
      Start-Bridge
      Say "[undo] Started the service ${ServiceName}: the old version $($Plan.OldVersion) is running again."
    } elseif ($Plan.Existing) {
      Say "[undo] The service $ServiceName was not running before, and is left stopped."
    }
  } catch {
    Say "[undo] FAILED: $($_.Exception.Message). Start the service by hand: Start-Service $ServiceName"
  }
}

# ---------------------------------------------------------------------------
# The run: the checks, then the steps in order, each one line.

function Invoke-Step([int] $Number, [string] $What, [scriptblock] $Action) {
  try { $line = & $Action }
  catch { throw "[$Number/$Steps] $What failed: $($_.Exception.Message)" }
  Say "[$Number/$Steps] $line"
}

try { $plan = Get-Plan }
catch { Say "[1/$Steps] $($_.Exception.Message)"; exit 1 }
$oldText = if ($plan.Existing) { "the service runs version $($plan.OldVersion)" } else { 'no service yet' }
Say "[1/$Steps] Checked: version $($plan.Version) into $($plan.Directory); $oldText; masters $(if ($plan.Masters.Count) { $plan.Masters -join ', ' } else { 'unchanged' }); readers $(if ($plan.Readers.Count) { $plan.Readers -join ', ' } else { 'unchanged' })."

# While the old relay runs: a failure here leaves it running as it was.
try {
  Invoke-Step 2 'Staging the program' { Step-Stage $plan }
  Invoke-Step 3 'Registering the event source' { Step-EventSource $plan }
  Invoke-Step 4 'Setting the firewall rules' { Step-Firewall $plan }
} catch {
  Say $_.Exception.Message
  Say "Nothing else was changed: the service is as it was$(if ($plan.WasRunning) { ', running' })."
  exit 1
}

# From the stop on, a failure puts the old program back and starts it.
$state = [pscustomobject] @{ Kept = $false; Swapped = $false; Created = $false; Changed = $false }
try {
  Invoke-Step 5 'Stopping the service' { Step-Stop $plan }
  Invoke-Step 6 'Swapping the program' { Step-Swap $plan $state }
  Invoke-Step 7 'Setting up the service' { Step-Service $plan $state }
  Invoke-Step 8 'Starting the service' { Step-Start $plan }
} catch {
  Say $_.Exception.Message
  Undo-Install $plan $state
  exit 1
}
Say (Step-Tidy $plan $state)
