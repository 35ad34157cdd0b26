@echo off
rem Registers a scheduled task that starts the Tarnwick host when this account logs on.
chcp 65001 >nul
schtasks /Create /F /TN "Tarnwick" /SC ONLOGON /RL LIMITED /TR "\"%~dp0start-tarnwick.cmd\""
if errorlevel 1 (
  echo 注册开机自动启动失败。请以当前账户重新运行，或联系管理员。
) else (
  echo 已注册：登录 Windows 后自动启动 Tarnwick。
)
pause
