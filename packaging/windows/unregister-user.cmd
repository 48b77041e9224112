@echo off
rem Removes the registration of the 1C:Enterprise external component
rem Orvalis.TagPort.dll and of the driver component Orvalis.RfidDriver.dll,
rem which lie in the same folder as this script, made for
rem the current user.
rem tagport-registration.cmd beside it does the work and says what the
rem registry holds afterwards. It is started without "call", so its exit
rem code (documented there) is this script's.
"%~dp0tagport-registration.cmd" unregister user
