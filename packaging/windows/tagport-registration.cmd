@echo off
rem Registers or removes Orvalis.TagPort.dll (the bridge) and
rem Orvalis.RfidDriver.dll (the driver component it forwards to), which lie in
rem the same folder as this script, for every user of this computer or for the
rem current user, and says what the registry holds afterwards.
rem register-machine.cmd, register-user.cmd, unregister-machine.cmd and
rem unregister-user.cmd call it:
rem
rem   tagport-registration.cmd register^|unregister machine^|user [bridge^|driver]
rem
rem Without a component named it does the bridge and, when
rem Orvalis.RfidDriver.dll lies beside it, the driver component too (removing,
rem the driver first); the exit code is then the first non-zero one.
rem Exit code 0: done, or nothing to remove; 1: the registry does not show the
rem change (regsvr32 failed, or reported success without it); 2: the DLL is
rem missing; 3: a command line it does not understand.
setlocal EnableExtensions DisableDelayedExpansion
set "HERE=%~dp0"
set "ACTION=%~1"
set "SCOPE=%~2"
set "COMPONENT=%~3"
if /i not "%ACTION%"=="register" if /i not "%ACTION%"=="unregister" goto usage
if /i not "%SCOPE%"=="machine" if /i not "%SCOPE%"=="user" goto usage
if /i "%COMPONENT%"=="bridge" goto single
if /i "%COMPONENT%"=="driver" goto single
if not "%COMPONENT%"=="" goto usage
set "COMPONENT=bridge"
if not exist "%HERE%Orvalis.RfidDriver.dll" goto single
set "FIRST=bridge"
set "SECOND=driver"
if /i "%ACTION%"=="unregister" set "FIRST=driver"
if /i "%ACTION%"=="unregister" set "SECOND=bridge"
call :component %FIRST%
set "STATUS=%ERRORLEVEL%"
call :component %SECOND%
if "%STATUS%"=="0" set "STATUS=%ERRORLEVEL%"
exit /b %STATUS%

:single
call :component %COMPONENT%
exit /b %ERRORLEVEL%

rem :component bridge^|driver - the whole work for one of them; its exit code
rem as documented above.
:component
if /i "%~1"=="driver" goto driverComponent
set "NAME=Orvalis.TagPort"
set "PROGID=AddIn.Orvalis.TagPort"
set "KIND=the bridge"
set "DAMAGED=the DLL's type library is damaged"
goto scope

:driverComponent
set "NAME=Orvalis.RfidDriver"
set "PROGID=AddIn.Orvalis.RfidDriver_Impl"
set "KIND=the driver component"
set "DAMAGED=the DLL is damaged"

:scope
if /i "%SCOPE%"=="machine" goto machine
goto user

:machine
set "SCOPE=machine"
set "CLASSES=HKLM\Software\Classes"
set "SWITCHES=/s"
set "WHO=all users"
set "OTHER_CLASSES=HKCU\Software\Classes"
set "OTHER_WHO=the current user"
goto scoped

:user
set "SCOPE=user"
set "CLASSES=HKCU\Software\Classes"
set "SWITCHES=/s /n /i:user"
set "WHO=the current user"
set "OTHER_CLASSES=HKLM\Software\Classes"
set "OTHER_WHO=all users"

:scoped
set "TAGPORT_DLL=%HERE%%NAME%.dll"
if not exist "%TAGPORT_DLL%" goto missing
rem The component is 64-bit: take the 64-bit regsvr32, also from a 32-bit prompt.
set "REGSVR32=%SystemRoot%\System32\regsvr32.exe"
if exist "%SystemRoot%\Sysnative\regsvr32.exe" set "REGSVR32=%SystemRoot%\Sysnative\regsvr32.exe"
call :registeredFile "%CLASSES%" BEFORE
if /i "%ACTION%"=="unregister" goto unregister

"%REGSVR32%" %SWITCHES% "%TAGPORT_DLL%"
set "RESULT=%ERRORLEVEL%"
call :registeredFile "%CLASSES%" AFTER
if not "%RESULT%"=="0" goto registerFailed
if not defined AFTER goto registerUnseen
echo %NAME% registered for %WHO%: %AFTER%
call :warnIfBoth
exit /b 0

:registerFailed
call :explainFailure registration
if defined AFTER echo A partial registration was left, naming %AFTER%: remove it with unregister-%SCOPE%.cmd.
if not defined AFTER echo Nothing was registered for %WHO%.
exit /b 1

:registerUnseen
echo regsvr32 reported success, but the registry holds no registration of %NAME% for %WHO%.
exit /b 1

:unregister
if not defined BEFORE goto nothingToRemove
"%REGSVR32%" %SWITCHES% /u "%TAGPORT_DLL%"
set "RESULT=%ERRORLEVEL%"
call :registeredFile "%CLASSES%" AFTER
if defined AFTER goto unregisterFailed
echo %NAME% unregistered for %WHO% (it named %BEFORE%).
if not "%RESULT%"=="0" echo regsvr32 also reported exit code %RESULT%, for a part of the registration that was already gone.
call :warnIfBoth
exit /b 0

:unregisterFailed
call :explainFailure removal
echo The registration for %WHO% is still there, naming %AFTER%.
exit /b 1

:nothingToRemove
echo Nothing to remove: %NAME% is not registered for %WHO%.
call :registeredFile "%OTHER_CLASSES%" OTHER_FILE
if defined OTHER_FILE echo It is registered for %OTHER_WHO%, naming %OTHER_FILE%.
exit /b 0

:missing
echo %NAME%.dll was not found next to the registration scripts, in %HERE%
exit /b 2

:usage
echo usage: %~nx0 register^|unregister machine^|user [bridge^|driver]
exit /b 3

rem ---- subroutines ----------------------------------------------------------

rem :registeredFile CLASSES VARIABLE - the file that the classes root CLASSES
rem registers for the component's ProgID (its class's InprocServer32), in the 64-bit view;
rem VARIABLE stays empty when there is none.
:registeredFile
set "%~2="
call :defaultValue "%~1\%PROGID%\CLSID" FOUND_CLSID
if not defined FOUND_CLSID exit /b 0
call :defaultValue "%~1\CLSID\%FOUND_CLSID%\InprocServer32" %~2
exit /b 0

rem :defaultValue KEY VARIABLE - the key's default value. reg names it
rem "(Default)" in the language of Windows, so the line is cut after its type.
:defaultValue
set "%~2="
set "LINE="
for /f "delims=" %%L in ('reg query "%~1" /ve /reg:64 2^>nul ^| find "REG_"') do set "LINE=%%L"
if not defined LINE exit /b 0
set "VALUE=%LINE:*REG_EXPAND_SZ=%"
if "%VALUE%"=="%LINE%" set "VALUE=%LINE:*REG_SZ=%"
if "%VALUE%"=="%LINE%" exit /b 0
for /f "tokens=*" %%V in ("%VALUE%") do set "%~2=%%V"
exit /b 0

rem :explainFailure WHAT - regsvr32's exit code in words.
:explainFailure
if "%RESULT%"=="3" goto notLoaded
if "%RESULT%"=="4" goto notTheBridge
echo The %1 of %NAME%.dll for %WHO% failed (regsvr32 exit code %RESULT%).
if /i not "%SCOPE%"=="machine" goto notWritten
net session >nul 2>&1
if errorlevel 1 goto notElevated
:notWritten
echo The registry could not be written, or %DAMAGED%: take %NAME%.dll from the release bundle again.
exit /b 0
:notElevated
echo This prompt seems not to be elevated: changing the registration for all users needs one (right-click, Run as administrator); register-user.cmd needs none.
exit /b 0
:notLoaded
echo regsvr32 could not load %NAME%.dll (exit code 3): it is not the 64-bit %KIND:the =%, or a file it needs is missing.
exit /b 0
:notTheBridge
echo regsvr32 found no registration entry point in %NAME%.dll (exit code 4): it is not %KIND%.
exit /b 0

rem :warnIfBoth - registered for all users and for this user at once: for
rem this user the per-user registration wins, which is seldom what was meant.
:warnIfBoth
call :registeredFile "HKLM\Software\Classes" MACHINE_FILE
call :registeredFile "HKCU\Software\Classes" USER_FILE
if not defined MACHINE_FILE exit /b 0
if not defined USER_FILE exit /b 0
echo Warning: %NAME% is registered both for all users (%MACHINE_FILE%) and for the current user (%USER_FILE%).
echo For this user Windows uses the per-user registration: remove the one you do not want with unregister-user.cmd or unregister-machine.cmd.
exit /b 0
