@echo off
rem Starts the Tarnwick host in this window; closing the window or Ctrl+C stops it in order.
chcp 65001 >nul
cd /d "%~dp0"
echo Tarnwick 报关单生成服务正在启动，关闭此窗口即停止服务。
tarnwick.exe
echo.
echo Tarnwick 已停止。
pause
