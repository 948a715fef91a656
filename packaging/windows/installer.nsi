; Quintarel's installer for Windows x86-64, made by cmake/WindowsInstaller.cmake (target "installer"):
;   makensis -DVERSION=1.0.0 -DFILES=<the package's files> -DOUTFILE=<setup.exe> installer.nsi
; It installs both programs into one folder, registers and starts the service through the daemon's own
; "install" and "start" (so the folder is checked exactly as "install" checks it), and adds the Start-menu
; shortcut and the entry in the system's list of installed programs. Over an installed copy it replaces
; the programs, keeps orvik-gui.conf and restarts the service. /S runs it without questions, /D=<folder>
; chooses the folder. Exit codes: 0 installed, 1 cancelled, 2 nothing installed (the message says why),
; 3 installed but the service did not start.

Unicode true
Target amd64-unicode
ManifestDPIAware true
RequestExecutionLevel admin
SetCompressor /SOLID lzma

!include MUI2.nsh
!include LogicLib.nsh
!include WordFunc.nsh

!define SERVICE "Quintarel_Network_Service"
!define SERVICE_KEY "SYSTEM\CurrentControlSet\Services\${SERVICE}"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Quintarel"
!define DAEMON "$INSTDIR\quintarel-daemon.exe"
!define SHORTCUT "$SMPROGRAMS\Quintarel.lnk"

Name "Quintarel"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\Quintarel"
; An installed copy is upgraded where it is.
InstallDirRegKey HKLM "${UNINSTALL_KEY}" "InstallLocation"
BrandingText "Quintarel ${VERSION}"

!define MUI_ABORTWARNING
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "Spanish"

VIProductVersion "${VERSION}.0"
VIAddVersionKey /LANG=${LANG_SPANISH} "ProductName" "Quintarel"
VIAddVersionKey /LANG=${LANG_SPANISH} "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=${LANG_SPANISH} "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=${LANG_SPANISH} "FileDescription" "Instalador de Quintarel"
VIAddVersionKey /LANG=${LANG_SPANISH} "LegalCopyright" "Quintarel"

Var upgrade

; The daemon with one verb; $0 is its exit code and $1 what it wrote.
!macro Daemon VERB
  nsExec::ExecToStack '"${DAEMON}" ${VERB}'
  Pop $0
  Pop $1
!macroend

Function .onInit
  ; The shortcut is for every user of the computer.
  SetShellVarContext all
FunctionEnd

Function un.onInit
  SetShellVarContext all
FunctionEnd

Section
  ; A service already registered is this folder's (an upgrade) or another's: one computer has one.
  StrCpy $upgrade 0
  ReadRegStr $2 HKLM "${SERVICE_KEY}" "ImagePath"
  ${If} $2 == '"${DAEMON}"'
    StrCpy $upgrade 1
  ${ElseIf} $2 != ""
    MessageBox MB_OK|MB_ICONSTOP "Ya hay un servicio de Quintarel instalado desde otra carpeta ($2).$\r$\n$\r$\nDesinstálelo primero (desde $\"Aplicaciones y características$\", o con $\"quintarel-daemon.exe uninstall$\" en su carpeta) y vuelva a ejecutar este instalador." /SD IDOK
    SetErrorLevel 2
    Quit
  ${EndIf}

  SetOutPath "$INSTDIR"
  ${If} $upgrade == 1
    DetailPrint "Parando el servicio de Quintarel"
    !insertmacro Daemon "stop"
    ${If} $0 != 0
      MessageBox MB_OK|MB_ICONSTOP "No se pudo parar el servicio de Quintarel para actualizarlo; no se ha cambiado nada.$\r$\n$\r$\n$1" /SD IDOK
      SetErrorLevel 2
      Quit
    ${EndIf}
    File "${FILES}\quintarel-daemon.exe"
  ${Else}
    ; The daemon first: "install" refuses a folder that others may change, and then nothing else is
    ; copied.
    File "${FILES}\quintarel-daemon.exe"
    DetailPrint "Instalando el servicio de Quintarel"
    !insertmacro Daemon "install"
    ${If} $0 != 0
      Delete "${DAEMON}"
      RMDir "$INSTDIR"
      ; The daemon's own words for a folder that others may change.
      ${WordFind} "$1" "may be changed by" "E#" $2
      ${IfNot} ${Errors}
        MessageBox MB_OK|MB_ICONSTOP "Quintarel no se puede instalar en $INSTDIR: otros usuarios pueden cambiar esa carpeta, y el servicio de Quintarel se ejecuta como la cuenta del sistema.$\r$\n$\r$\nElija una carpeta en la que solo los administradores puedan escribir, como la que propone el instalador ($PROGRAMFILES64\Quintarel).$\r$\n$\r$\n$1" /SD IDOK
      ${Else}
        MessageBox MB_OK|MB_ICONSTOP "No se pudo instalar el servicio de Quintarel; no se ha instalado nada.$\r$\n$\r$\n$1" /SD IDOK
      ${EndIf}
      SetErrorLevel 2
      Quit
    ${EndIf}
  ${EndIf}

  File "${FILES}\orvik-gui.exe"
  File "${FILES}\LEEME.txt"
  !if /FileExists "${FILES}\wintun.dll"
    File "${FILES}\wintun.dll"
  !endif
  !if /FileExists "${FILES}\WebView2Loader.dll"
    File "${FILES}\WebView2Loader.dll"
  !endif
  ; An administrator may have changed the installed settings: an upgrade keeps them.
  SetOverwrite off
  File "${FILES}\orvik-gui.conf"
  SetOverwrite on

  WriteUninstaller "$INSTDIR\uninstall.exe"
  CreateShortcut "${SHORTCUT}" "$INSTDIR\orvik-gui.exe" "" "$INSTDIR\orvik-gui.exe" 0 SW_SHOWNORMAL "" "Quintarel"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "Quintarel"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "Quintarel"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" '"$INSTDIR\orvik-gui.exe"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1

  DetailPrint "Arrancando el servicio de Quintarel"
  !insertmacro Daemon "start"
  ${If} $0 != 0
    MessageBox MB_OK|MB_ICONEXCLAMATION "Quintarel está instalado, pero su servicio no arrancó:$\r$\n$\r$\n$1$\r$\nLas instrucciones (LEEME.txt, en $INSTDIR) dicen qué puertos necesita. Arránquelo después con $\"quintarel-daemon.exe start$\" en una consola de administrador, o reinicie el equipo." /SD IDOK
    SetErrorLevel 3
  ${EndIf}
SectionEnd

Section "Uninstall"
  ; A service that is already stopped or gone is where this brings it.
  DetailPrint "Parando y quitando el servicio de Quintarel"
  !insertmacro Daemon "stop"
  !insertmacro Daemon "uninstall"
  ReadRegStr $2 HKLM "${SERVICE_KEY}" "ImagePath"
  ${If} $2 != ""
    MessageBox MB_OK|MB_ICONEXCLAMATION "No se pudo quitar el servicio de Quintarel:$\r$\n$\r$\n$1$\r$\nQuítelo después con $\"sc delete ${SERVICE}$\" en una consola de administrador." /SD IDOK
    SetErrorLevel 2
  ${EndIf}
  ; The service adds the room's firewall rules at each tunnel's start and leaves them when it stops;
  ; without the program they would still let datagrams in. netsh from the system's folder, never PATH.
  nsExec::Exec '"$SYSDIR\netsh.exe" advfirewall firewall delete rule name=Quintarel_VPN'
  Pop $0
  nsExec::Exec '"$SYSDIR\netsh.exe" advfirewall firewall delete rule name=Quintarel_WG_UDP'
  Pop $0
  Delete "${DAEMON}"
  Delete "$INSTDIR\orvik-gui.exe"
  Delete "$INSTDIR\orvik-gui.conf"
  Delete "$INSTDIR\LEEME.txt"
  ; Shipped, or written by the daemon from its own copy.
  Delete "$INSTDIR\wintun.dll"
  Delete "$INSTDIR\WebView2Loader.dll"
  ; The daemon's token for the window.
  Delete "$INSTDIR\quintarel_daemon.token"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  Delete "${SHORTCUT}"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
SectionEnd
