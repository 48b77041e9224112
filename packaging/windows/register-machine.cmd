@echo off
rem Registers the 1C:Enterprise external component Orvalis.TagPort.dll and,
rem when it is there, the driver component Orvalis.RfidDriver.dll, which lie
rem in the same folder as this script, for every user of this
rem computer (from an elevated prompt: right-click, Run as administrator).
rem tagport-registration.cmd beside it does the work and says what the
rem registry holds afterwards. It is started without "call", so its exit
rem code (documented there) is this script's.
"%~dp0tagport-registration.cmd" register machine
