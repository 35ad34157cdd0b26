@echo off
rem Removes the scheduled task that register-autostart.cmd created.
chcp 65001 >nul
schtasks /Delete /F /TN "Tarnwick"
if errorlevel 1 (
  echo 没有找到 Tarnwick 的自动启动任务。
) else (
  echo 已取消 Tarnwick 的开机自动启动。
)
pause
