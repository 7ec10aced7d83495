; The Windows installer of Nimbra VPN. build_installer.cmake stages the install folder and
; runs:
;   makensis -INPUTCHARSET UTF8 -DSTAGE_DIR=<staged install folder> -DVERSION=<x.y.z>
;            -DOUTFILE=<setup.exe> -DFILE_LIST=<list.nsh> -DSTRINGS=<strings.nsh> nimbra_vpn.nsi
; FILE_LIST names the staged files one by one (the uninstaller removes exactly those);
; STRINGS holds the installer's texts, taken from the client's translation tables.
;
; Per machine, into Program Files, as an administrator: the TUN mode runs the client and its
; core elevated, and an elevated process must load its DLLs (ostrel_core.dll, wintun.dll)
; from a folder standard users cannot write; the Wintun adapter is the machine's anyway.
; The user's data lives outside the install folder, in the user's profile.

Unicode true
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel admin
ManifestDPIAware true

!ifndef STAGE_DIR
  !error "STAGE_DIR (the staged install folder) is not defined"
!endif
!ifndef VERSION
  !error "VERSION (major.minor.patch) is not defined"
!endif
!ifndef OUTFILE
  !error "OUTFILE (the installer to write) is not defined"
!endif
!ifndef FILE_LIST
  !error "FILE_LIST (the staged files' list) is not defined"
!endif
!ifndef STRINGS
  !error "STRINGS (the installer's texts) is not defined"
!endif

!define PRODUCT "Nimbra VPN"
!define PUBLISHER "Nimbra"
!define EXE "nimbra_vpn.exe"
!define UNINSTALLER "uninstall.exe"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\${PRODUCT}"
!define FILE_ATTRIBUTE_DIRECTORY 0x10
!define FILE_ATTRIBUTE_REPARSE_POINT 0x400

!include "MUI2.nsh"
!include "LogicLib.nsh"
!include "FileFunc.nsh"
!include "Sections.nsh"
!include "${FILE_LIST}"

Name "${PRODUCT}"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\${PRODUCT}"
InstallDirRegKey HKLM "${UNINSTALL_KEY}" "InstallLocation"
BrandingText "${PRODUCT} ${VERSION}"

; Set by the installer when it removes the version it replaces (/UPGRADE=1).
Var Upgrading

!define MUI_ICON "${__FILEDIR__}/../../host/windows/resources/nimbra_vpn.ico"
!define MUI_UNICON "${__FILEDIR__}/../../host/windows/resources/nimbra_vpn.ico"
!define MUI_ABORTWARNING
!define MUI_COMPONENTSPAGE_NODESC

!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
; No "start Nimbra VPN now" box: it would start the client with the installer's
; administrator token.
!insertmacro MUI_PAGE_FINISH

!insertmacro MUI_UNPAGE_COMPONENTS
!insertmacro MUI_UNPAGE_INSTFILES

!insertmacro MUI_LANGUAGE "English"
!insertmacro MUI_LANGUAGE "Russian"
!include "${STRINGS}"

VIProductVersion "${VERSION}.0"
VIFileVersion "${VERSION}.0"
VIAddVersionKey /LANG=${LANG_ENGLISH} "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=${LANG_ENGLISH} "CompanyName" "${PUBLISHER}"
VIAddVersionKey /LANG=${LANG_ENGLISH} "FileDescription" "${PRODUCT} Setup"
VIAddVersionKey /LANG=${LANG_ENGLISH} "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=${LANG_ENGLISH} "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=${LANG_ENGLISH} "LegalCopyright" "Copyright (C) ${PUBLISHER}"

; Waits, with the user's help, until nothing holds the program open: files in use could be
; neither replaced nor removed. Silent runs give up (exit code 2).
!macro DEFINE_WAIT_UNTIL_CLOSED PREFIX
Function ${PREFIX}WaitUntilClosed
  ${IfNot} ${FileExists} "$INSTDIR\${EXE}"
    Return
  ${EndIf}
  retry:
  ClearErrors
  FileOpen $0 "$INSTDIR\${EXE}" a
  ${If} ${Errors}
    MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION "$(installer_app_running)" /SD IDCANCEL IDRETRY retry
    Abort
  ${EndIf}
  FileClose $0
FunctionEnd
!macroend
!insertmacro DEFINE_WAIT_UNTIL_CLOSED ""
!insertmacro DEFINE_WAIT_UNTIL_CLOSED "un."

Function .onInit
  SetShellVarContext all
FunctionEnd

; The installed version's own uninstaller removes its files (its list, not ours), in place
; so that ExecWait waits for the removal itself, and keeps the core's route records for
; the new core to act on.
Function RemovePreviousInstall
  ReadRegStr $0 HKLM "${UNINSTALL_KEY}" "InstallLocation"
  ${If} $0 == ""
  ${OrIfNot} ${FileExists} "$0\${UNINSTALLER}"
    Return
  ${EndIf}
  ClearErrors
  ExecWait '"$0\${UNINSTALLER}" /S /UPGRADE=1 _?=$0' $1
  ${If} ${Errors}
  ${OrIf} $1 <> 0
    MessageBox MB_OK|MB_ICONSTOP "$(installer_previous_uninstall_failed)" /SD IDOK
    Abort
  ${EndIf}
  Delete "$0\${UNINSTALLER}"
  RMDir "$0"
FunctionEnd

Section "-${PRODUCT}" SecProgram
  Call WaitUntilClosed
  Call RemovePreviousInstall
  !insertmacro NIMBRA_INSTALL_FILES
  SetOutPath "$INSTDIR"
  WriteUninstaller "$INSTDIR\${UNINSTALLER}"
  CreateShortCut "$SMPROGRAMS\${PRODUCT}.lnk" "$INSTDIR\${EXE}"

  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\${EXE},0"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\${UNINSTALLER}"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\${UNINSTALLER}" /S'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  IntFmt $0 "0x%08X" $0
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "EstimatedSize" "$0"
SectionEnd

; The nimbra:// URL scheme's registration (Software\Classes\nimbra) belongs here, and its
; removal in un.UrlScheme.
Section "-UrlScheme" SecUrlScheme
SectionEnd

Section "un.${PRODUCT}" SecUnProgram
  SectionIn RO
  Call un.WaitUntilClosed
  ; The core's records of the routes it added in TUN mode, kept beside it. An upgrade
  ; leaves them to the new core, which removes what a crashed run left behind.
  ${If} $Upgrading != 1
    Delete "$INSTDIR\data\tun-routes-*.txt"
  ${EndIf}
  !insertmacro NIMBRA_UNINSTALL_FILES
  Delete "$INSTDIR\${UNINSTALLER}"
  RMDir "$INSTDIR"
  Delete "$SMPROGRAMS\${PRODUCT}.lnk"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
SectionEnd

Section "-un.UrlScheme" SecUnUrlScheme
SectionEnd

; The data of the user who runs the uninstaller: the client's data folder (settings, secure
; storage, the core's logs, rule sets) and the host's native log.
Section /o "un.$(installer_remove_user_data)" SecUnUserData
  SetShellVarContext current
  Push "$LOCALAPPDATA"
  Call un.RemoveUserFolder
  Push "$APPDATA"
  Call un.RemoveUserFolder
  SetShellVarContext all
SectionEnd

Function un.onInit
  SetShellVarContext all
  ${GetParameters} $0
  ClearErrors
  ${GetOptions} $0 "/REMOVEUSERDATA=" $1
  ${IfNot} ${Errors}
  ${AndIf} $1 == "1"
    !insertmacro SelectSection ${SecUnUserData}
  ${EndIf}
  ClearErrors
  ${GetOptions} $0 "/UPGRADE=" $1
  ${IfNot} ${Errors}
  ${AndIf} $1 == "1"
    StrCpy $Upgrading 1
  ${EndIf}
FunctionEnd

; Stack: a base folder (Local or Roaming AppData). Removes <base>\Nimbra\Nimbra VPN, and
; <base>\Nimbra when nothing else is left in it. A "Nimbra" that is a link is left alone,
; as the path through it could lead anywhere.
Function un.RemoveUserFolder
  Exch $0
  Push $1
  System::Call 'kernel32::GetFileAttributesW(w "$0\Nimbra") i .r1'
  ${If} $1 <> -1
    IntOp $1 $1 & ${FILE_ATTRIBUTE_REPARSE_POINT}
    ${If} $1 = 0
      Push "$0\Nimbra\${PRODUCT}"
      Call un.RemoveTree
      RMDir "$0\Nimbra"
    ${EndIf}
  ${EndIf}
  Pop $1
  Pop $0
FunctionEnd

; Stack: a path. Removes it with everything below it, but never through a link: the
; uninstaller runs elevated in a folder the user can write, so a junction planted there (to
; C:\Windows, say) is removed as a link, not followed. RMDir /r would follow it.
Function un.RemoveTree
  Exch $0
  Push $1
  Push $2
  Push $3
  Push $4
  System::Call 'kernel32::GetFileAttributesW(w "$0") i .r3'
  ${If} $3 = -1
    Goto done
  ${EndIf}
  IntOp $4 $3 & ${FILE_ATTRIBUTE_REPARSE_POINT}
  ${If} $4 <> 0
    RMDir "$0"
    Delete "$0"
    Goto done
  ${EndIf}
  IntOp $4 $3 & ${FILE_ATTRIBUTE_DIRECTORY}
  ${If} $4 = 0
    Delete "$0"
    Goto done
  ${EndIf}
  FindFirst $1 $2 "$0\*"
  ${DoWhile} $2 != ""
    ${If} $2 != "."
    ${AndIf} $2 != ".."
      Push "$0\$2"
      Call un.RemoveTree
    ${EndIf}
    FindNext $1 $2
  ${Loop}
  FindClose $1
  RMDir "$0"
  done:
  Pop $4
  Pop $3
  Pop $2
  Pop $1
  Pop $0
FunctionEnd
