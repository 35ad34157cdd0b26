@echo off
rem Removes what register-autostart.cmd set up: the logon task and the Startup-folder shortcut.
chcp 65001 >nul
set "FOUND="
schtasks /Delete /F /TN "Tarnwick" >nul 2>&1 && set "FOUND=1"
powershell -NoProfile -ExecutionPolicy Bypass -Command ^
  "$link = Join-Path ([Environment]::GetFolderPath('Startup')) 'Tarnwick.lnk'; if (Test-Path $link) { Remove-Item $link; exit 0 } else { exit 1 }"
if not errorlevel 1 set "FOUND=1"
if defined FOUND (
  echo 已取消 Tarnwick 的开机自动启动。
) else (
  echo 没有找到 Tarnwick 的自动启动设置。
)
pause
