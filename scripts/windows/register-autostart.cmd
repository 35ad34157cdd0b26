@echo off
rem Starts the Tarnwick host (start-tarnwick.cmd) whenever this account logs on, without
rem administrator rights: a logon task of this account only (no time limit, also on battery),
rem or, where task registration is not allowed, a shortcut in this account's Startup folder.
chcp 65001 >nul
set "TARNWICK_DIR=%~dp0"
powershell -NoProfile -ExecutionPolicy Bypass -Command ^
  "$dir = $env:TARNWICK_DIR; $esc = [Security.SecurityElement];" ^
  "$xml = [IO.File]::ReadAllText((Join-Path $dir 'autostart-task.xml'));" ^
  "$xml = $xml.Replace('{USER}', $esc::Escape([Security.Principal.WindowsIdentity]::GetCurrent().Name));" ^
  "$xml = $xml.Replace('{COMMAND}', $esc::Escape((Join-Path $dir 'start-tarnwick.cmd'))).Replace('{FOLDER}', $esc::Escape($dir));" ^
  "$file = Join-Path $env:TEMP ('tarnwick-task-' + [guid]::NewGuid() + '.xml');" ^
  "[IO.File]::WriteAllText($file, $xml, [Text.Encoding]::Unicode);" ^
  "schtasks /Create /F /TN Tarnwick /XML $file | Out-Null; $code = $LASTEXITCODE; Remove-Item $file; exit $code"
if not errorlevel 1 (
  echo 已注册：以后这个账户登录 Windows 时自动启动 Tarnwick（计划任务 "Tarnwick"）。
  goto done
)
powershell -NoProfile -ExecutionPolicy Bypass -Command ^
  "$link = (New-Object -ComObject WScript.Shell).CreateShortcut((Join-Path ([Environment]::GetFolderPath('Startup')) 'Tarnwick.lnk'));" ^
  "$link.TargetPath = (Join-Path $env:TARNWICK_DIR 'start-tarnwick.cmd'); $link.WorkingDirectory = $env:TARNWICK_DIR;" ^
  "$link.WindowStyle = 7; $link.Save()"
if errorlevel 1 (
  echo 注册开机自动启动失败。请联系管理员，或改用安装版（tarnwick-windows-x64.msi，作为 Windows 服务随开机启动）。
) else (
  echo 已在“启动”文件夹中放入 Tarnwick 快捷方式：以后这个账户登录时自动启动。
)
:done
pause
