; The setup program of a Windows station, made by makensis from the deployed
; folder (deploy.cmake passes DEPLOY_DIR, OUTFILE and VERSION):
; - the programs and their Qt files under Program Files\Ticket Agent;
; - the station's working directory C:\ticket-station with the example
;   settings, the sample template and the sample logo (none of them over a
;   file already there);
; - the agent's start at logon of the user who installs, as a shortcut in
;   that user's Startup folder that starts it in the working directory;
; - an uninstaller, listed in Apps and Features, which removes the programs
;   and the start at logon and leaves the station's files (settings.conf,
;   template, logo, log) where they are.
; "setup.exe /S" and "uninstall.exe /S" run without a window.

Unicode true
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel admin
ManifestSupportedOS all

!define PRODUCT "Ticket agent"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\ticket-agent"
!define STARTUP_LINK "$SMSTARTUP\${PRODUCT}.lnk"

Name "${PRODUCT} ${VERSION}"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\Ticket Agent"
ShowInstDetails show
ShowUninstDetails show

VIProductVersion "${VERSION}.0.0"
VIAddVersionKey "ProductName" "${PRODUCT}"
VIAddVersionKey "FileDescription" "${PRODUCT} setup"
VIAddVersionKey "FileVersion" "${VERSION}"
VIAddVersionKey "ProductVersion" "${VERSION}"
VIAddVersionKey "CompanyName" "velmira"
VIAddVersionKey "LegalCopyright" "velmira"

Page directory
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

Var Station

; The working directory on the drive Windows is on: C:\ticket-station.
!macro StationDirectory
    StrCpy $Station $WINDIR 2
    StrCpy $Station "$Station\ticket-station"
!macroend

Function .onInit
    SetRegView 64
FunctionEnd

Function un.onInit
    SetRegView 64
FunctionEnd

Section "Programs"
    SetOutPath "$INSTDIR"
    File /r "${DEPLOY_DIR}\*.*"
    WriteUninstaller "$INSTDIR\uninstall.exe"

    !insertmacro StationDirectory
    CreateDirectory "$Station\data"
    ; The station's own files stay as the technician left them.
    SetOverwrite off
    SetOutPath "$Station"
    File "${DEPLOY_DIR}\settings.conf.example"
    File "${DEPLOY_DIR}\index.html"
    SetOutPath "$Station\data"
    File "${DEPLOY_DIR}\data\icon.svg"
    SetOverwrite on

    ; The agent prints on the default printer of the user it runs as, so it
    ; starts in that user's session; "Start in" (the output path) is the
    ; working directory.
    SetShellVarContext current
    SetOutPath "$Station"
    CreateShortCut "${STARTUP_LINK}" "$INSTDIR\ticket-agent.exe" "" "$INSTDIR\ticket-agent.exe" 0
    WriteRegStr HKLM "${UNINSTALL_KEY}" "StartupShortcut" "${STARTUP_LINK}"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "StationDirectory" "$Station"

    WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "velmira"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\ticket-agent.exe"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
    WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
    WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
    WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

Section "Uninstall"
    ; The shortcut of the user who installed, wherever the uninstaller runs.
    ReadRegStr $0 HKLM "${UNINSTALL_KEY}" "StartupShortcut"
    StrCmp $0 "" +2
    Delete "$0"
    SetShellVarContext current
    Delete "${STARTUP_LINK}"

    ; settings.conf, the template, the logo and the log are the station's.
    ReadRegStr $Station HKLM "${UNINSTALL_KEY}" "StationDirectory"
    StrCmp $Station "" +2
    Delete "$Station\settings.conf.example"

    ; Only a folder this setup made: it holds the agent.
    IfFileExists "$INSTDIR\ticket-agent.exe" 0 +2
    RMDir /r "$INSTDIR"
    DeleteRegKey HKLM "${UNINSTALL_KEY}"
SectionEnd
