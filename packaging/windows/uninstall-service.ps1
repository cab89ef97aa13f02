<#
.SYNOPSIS
Removes the Quorvel Router Bridge service that install-service.ps1 made.

.DESCRIPTION
Stops and deletes the service QuorvelBridge, removes the firewall rules
"Quorvel bridge masters" and "Quorvel bridge readers" (and no other rule),
unregisters the event source QuorvelBridge and deletes the installed
program and its folder if nothing else is in it. The lines already in the
Application log stay there. Safe to run again: what is already gone is
reported and skipped. Run it in an elevated PowerShell.

.PARAMETER InstallDir
Where install-service.ps1 put the program; by default
"C:\Program Files\Quorvel Router Bridge".
#>
[CmdletBinding()]
param(
  [string] $InstallDir = (Join-Path $env:ProgramFiles 'Quorvel Router Bridge')
)

Set-StrictMode -Version Latest
$ErrorActionPreference = 'Stop'

$ServiceName = 'QuorvelBridge'
$EventSource = 'QuorvelBridge'
# With the names an interrupted install may have left beside them.
$Rules = 'Quorvel bridge masters', 'Quorvel bridge readers',
         'Quorvel bridge masters (new)', 'Quorvel bridge readers (new)'

function Say([string] $Text) { Write-Host $Text }

$identity = [Security.Principal.WindowsIdentity]::GetCurrent()
if (-not (New-Object Security.Principal.WindowsPrincipal $identity).IsInRole(
    [Security.Principal.WindowsBuiltInRole]::Administrator)) {
  throw 'Run this script in an elevated PowerShell (right-click, Run as administrator).'
}

$service = Get-Service -Name $ServiceName -ErrorAction SilentlyContinue
if ($service) {
  if ($service.Status -ne 'Stopped') {
    Stop-Service -Name $ServiceName -Force
    $service.WaitForStatus('Stopped', [TimeSpan]::FromSeconds(30))
    Say "Stopped the service $ServiceName."
  }
  & sc.exe delete $ServiceName | Out-Null
  if ($LASTEXITCODE -ne 0) { throw "sc.exe delete returned $LASTEXITCODE." }
  Say "Deleted the service $ServiceName."
} else {
  Say "No service ${ServiceName}: nothing to delete."
}

foreach ($name in $Rules) {
  $rule = Get-NetFirewallRule -DisplayName $name -ErrorAction SilentlyContinue
  if ($rule) { $rule | Remove-NetFirewallRule; Say "Removed the firewall rule ""$name""." }
  elseif ($name -notlike '*(new)') { Say "No firewall rule ""$name""." }
}

$sourceKey = "HKLM:\SYSTEM\CurrentControlSet\Services\EventLog\Application\$EventSource"
if (Test-Path $sourceKey) {
  Remove-Item -Path $sourceKey -Recurse -Force
  Say "Unregistered the event source $EventSource (its lines stay in the Application log)."
} else {
  Say "No event source $EventSource."
}

# The program, and the staged or kept copy an interrupted install may have left.
$program = Join-Path $InstallDir 'quorvel-bridge.exe'
foreach ($file in $program, "$program.new", "$program.old") {
  if (-not (Test-Path -LiteralPath $file)) { continue }
  for ($attempt = 1; ; $attempt++) {
    try { Remove-Item -LiteralPath $file -Force; break }
    catch { if ($attempt -ge 30) { throw }; Start-Sleep -Seconds 1 }
  }
  Say "Deleted $file."
}
if ((Test-Path -LiteralPath $InstallDir) -and -not (Get-ChildItem -LiteralPath $InstallDir -Force)) {
  Remove-Item -LiteralPath $InstallDir -Force
  Say "Deleted the empty folder $InstallDir."
}
