<#
.SYNOPSIS
Installs Quorvel Router Bridge as a Windows service, or upgrades it.

.DESCRIPTION
Copies quorvel-bridge.exe from beside this script into -InstallDir and runs
it as the service QuorvelBridge: automatic start, account
NT AUTHORITY\LocalService (its ports are above 1024, so it needs no more),
restarted 5 seconds after any failure, again and again. Registers the event
source QuorvelBridge, under which the service records its lines in the
Application log. With -Masters and -Readers it adds the Windows Firewall
allow rules "Quorvel bridge masters" (TCP 5567) and "Quorvel bridge readers"
(TCP 5568 and 5569), for those addresses only.

Safe to run again: an existing service is stopped, its program replaced and
its settings put right, then it is started again; that is also how to
upgrade. Says what it did. Run it in an elevated PowerShell.

.PARAMETER Masters
Addresses of the masters allowed to connect to port 5567: single addresses,
ranges (10.0.0.5-10.0.0.9) or networks (10.0.0.0/24), separated by commas.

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
$RestartDelayMs = 5000

function Say([string] $Text) { Write-Host $Text }

# "-Masters a,b" through powershell.exe -File arrives as one string.
function Split-Addresses([string[]] $List) {
  @($List | ForEach-Object { $_ -split ',' } | ForEach-Object { $_.Trim() } | Where-Object { $_ })
}

$identity = [Security.Principal.WindowsIdentity]::GetCurrent()
if (-not (New-Object Security.Principal.WindowsPrincipal $identity).IsInRole(
    [Security.Principal.WindowsBuiltInRole]::Administrator)) {
  throw 'Run this script in an elevated PowerShell (right-click, Run as administrator).'
}

$source = Join-Path $PSScriptRoot 'quorvel-bridge.exe'
if (-not (Test-Path -LiteralPath $source)) { throw "quorvel-bridge.exe is not beside this script in $PSScriptRoot." }
$target = Join-Path $InstallDir 'quorvel-bridge.exe'
$version = (Get-Item -LiteralPath $source).VersionInfo.ProductVersion

# 1. An existing service is stopped, so that its program can be replaced.
$service = Get-Service -Name $ServiceName -ErrorAction SilentlyContinue
if ($service -and $service.Status -ne 'Stopped') {
  Stop-Service -Name $ServiceName -Force
  $service.WaitForStatus('Stopped', [TimeSpan]::FromSeconds(30))
  Say "Stopped the service $ServiceName."
}

# 2. The program. The process of a stopped service may take a moment to go.
New-Item -ItemType Directory -Force -Path $InstallDir | Out-Null
if ((Resolve-Path -LiteralPath $source).Path -ne [IO.Path]::GetFullPath($target)) {
  $before = if (Test-Path -LiteralPath $target) { (Get-Item -LiteralPath $target).VersionInfo.ProductVersion } else { $null }
  for ($attempt = 1; ; $attempt++) {
    try { Copy-Item -LiteralPath $source -Destination $target -Force; break }
    catch { if ($attempt -ge 30) { throw }; Start-Sleep -Seconds 1 }
  }
  Unblock-File -LiteralPath $target
  if ($before) { Say "Replaced $target (version $before) with version $version." }
  else { Say "Installed $target (version $version)." }
} else {
  Say "Using $target (version $version) where it is."
}

# 3. The event source: its messages are in the program's own message table.
$sourceKey = "HKLM:\SYSTEM\CurrentControlSet\Services\EventLog\Application\$EventSource"
$newSource = -not (Test-Path $sourceKey)
if ($newSource) { New-Item -Path $sourceKey -Force | Out-Null }
New-ItemProperty -Path $sourceKey -Name EventMessageFile -PropertyType ExpandString -Value $target -Force | Out-Null
New-ItemProperty -Path $sourceKey -Name TypesSupported -PropertyType DWord -Value 7 -Force | Out-Null
if ($newSource) { Say "Registered the event source $EventSource in the Application log." }
else { Say "Event source ${EventSource}: already registered, message file set to $target." }

# 4. The service, through CIM so that no quoting of sc.exe arguments is involved.
$binaryPath = '"' + $target + '"'
$settings = @{ DisplayName = $DisplayName; PathName = $binaryPath; StartMode = 'Automatic';
               StartName = $Account; StartPassword = '' }
if (-not $service) {
  $result = Invoke-CimMethod -ClassName Win32_Service -MethodName Create -Arguments (
    $settings + @{ Name = $ServiceName; ServiceType = [byte]16; ErrorControl = [byte]1;
                   DesktopInteract = $false })
  if ($result.ReturnValue -ne 0) { throw "Creating the service failed: Win32_Service.Create returned $($result.ReturnValue)." }
  Say "Created the service $ServiceName ($DisplayName): automatic start, account $Account."
} else {
  $instance = Get-CimInstance -ClassName Win32_Service -Filter "Name='$ServiceName'"
  $result = Invoke-CimMethod -InputObject $instance -MethodName Change -Arguments $settings
  if ($result.ReturnValue -ne 0) { throw "Updating the service failed: Win32_Service.Change returned $($result.ReturnValue)." }
  Say "Updated the service ${ServiceName}: program $binaryPath, automatic start, account $Account."
}
Set-Service -Name $ServiceName -Description $Description

# 5. Recovery: restart after every failure, the failure count reset after a
#    day; failureflag 1 counts a stop with an error (a port that could not be
#    bound, exit code 1) as a failure too, so that it is tried again.
& sc.exe failure $ServiceName reset= 86400 actions= "restart/$RestartDelayMs/restart/$RestartDelayMs/restart/$RestartDelayMs" | Out-Null
if ($LASTEXITCODE -ne 0) { throw "sc.exe failure returned $LASTEXITCODE." }
& sc.exe failureflag $ServiceName 1 | Out-Null
if ($LASTEXITCODE -ne 0) { throw "sc.exe failureflag returned $LASTEXITCODE." }
Say "Recovery: restart after $($RestartDelayMs / 1000) s, after every failure."

# 6. Firewall: an allow rule per audience, for the given addresses only.
function Set-AllowRule([string] $Name, [string] $Ports, [string[]] $Addresses) {
  Get-NetFirewallRule -DisplayName $Name -ErrorAction SilentlyContinue | Remove-NetFirewallRule
  New-NetFirewallRule -DisplayName $Name -Group $RuleGroup -Direction Inbound -Action Allow `
    -Protocol TCP -LocalPort ($Ports -split ',') -RemoteAddress $Addresses `
    -Program $target -Profile Any | Out-Null
  Say "Firewall rule ""$Name"": TCP $Ports from $($Addresses -join ', ')."
}
$Masters = Split-Addresses $Masters
$Readers = Split-Addresses $Readers
if ($Masters.Count) { Set-AllowRule 'Quorvel bridge masters' '5567' $Masters }
else { Say 'No -Masters: firewall rule for 5567 left as it was (masters on this machine need none).' }
if ($Readers.Count) { Set-AllowRule 'Quorvel bridge readers' '5568,5569' $Readers }
else { Say 'No -Readers: firewall rule for 5568 and 5569 left as it was (readers on this machine need none).' }
$off = @(Get-NetFirewallProfile | Where-Object { -not $_.Enabled })
if ($off.Count) {
  Write-Warning "Windows Firewall is OFF for the profile(s) $($off.Name -join ', '): every address can reach the ports. Turn it on: Set-NetFirewallProfile -All -Enabled True"
}

# 7. Start, and show why if it does not stay up.
Start-Service -Name $ServiceName
Start-Sleep -Seconds 2
$service = Get-Service -Name $ServiceName
if ($service.Status -eq 'Running') {
  Say "Started the service ${ServiceName}: it is running."
} else {
  $last = Get-WinEvent -FilterHashtable @{ LogName = 'Application'; ProviderName = $EventSource; Level = 2 } `
    -MaxEvents 1 -ErrorAction SilentlyContinue
  $why = if ($last) { $last.Message } else { 'no error event recorded' }
  throw "The service $ServiceName is $($service.Status): $why"
}
