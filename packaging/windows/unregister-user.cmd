@echo off
rem Removes the registration of the 1C:Enterprise external component Orvalis.TagPort.dll,
rem which lies in the same folder as this script, made for the current user.
rem Exit code 0 on success, 1 when regsvr32 fails, 2 when the DLL is missing.
setlocal
set "TAGPORT_DLL=%~dp0Orvalis.TagPort.dll"
if not exist "%TAGPORT_DLL%" goto missing
rem The component is 64-bit: take the 64-bit regsvr32, also from a 32-bit prompt.
set "REGSVR32=%SystemRoot%\System32\regsvr32.exe"
if exist "%SystemRoot%\Sysnative\regsvr32.exe" set "REGSVR32=%SystemRoot%\Sysnative\regsvr32.exe"
"%REGSVR32%" /s /u /n /i:user "%TAGPORT_DLL%"
set "RESULT=%ERRORLEVEL%"
if not "%RESULT%"=="0" goto failed
echo Orvalis.TagPort unregistered for the current user.
exit /b 0

:missing
echo Orvalis.TagPort.dll was not found next to %~nx0.
exit /b 2

:failed
echo regsvr32 /s /u /n /i:user failed with exit code %RESULT%.
echo Nothing was registered for this user, or the registry could not be written.
exit /b 1
