// What the folders above share and none of them owns: the resource numbers
// of the templates and controls, and the handles start-up makes.
#pragma once

#include "platform/win/win.h"

struct AppHandles {
  win::HINSTANCE instance{};  // start-up, before the main window exists
  win::HWND mainWindow{};     // start-up, as soon as the window exists
  win::HWND logControl{};     // start-up, right after the window is first shown
};
extern AppHandles app;

// Dialog template numbers.
inline constexpr int MAIN_TEMPLATE = 100;
inline constexpr int ABOUT_TEMPLATE = 101;
inline constexpr int LOCALFILE_TEMPLATE = 102;
inline constexpr int OPTIONS_TEMPLATE = 103;
inline constexpr int PASSWORD_TEMPLATE = 104;
inline constexpr int PROGRAM_ICON = 100;

// Controls of the main window.
inline constexpr int IDC_LOG = 101;
inline constexpr int IDC_FILES = 102;
inline constexpr int IDC_CURDIR = 103;
inline constexpr int IDC_DRIVES = 104;
inline constexpr int IDC_RUSER = 105;
inline constexpr int IDC_RHOST = 106;
inline constexpr int IDC_RDIR = 107;
inline constexpr int IDC_SEND = 108;
inline constexpr int IDC_RECEIVE = 109;
inline constexpr int IDC_RECURSE = 110;
inline constexpr int IDC_PRESERVE = 111;
inline constexpr int IDC_DESTDIR = 112;
inline constexpr int IDC_EXIT = 113;
inline constexpr int IDC_HELP = 114;
inline constexpr int IDC_ABOUT = 115;
inline constexpr int IDC_LUSER = 116;
inline constexpr int IDC_PATTERN = 117;
inline constexpr int IDC_CURDIR_LABEL = 118;
inline constexpr int IDC_OPTIONS = 119;
inline constexpr int IDC_BROWSE = 120;  // the Remote files dialog
inline constexpr int IDC_TRANSPORT = 121;
inline constexpr int FIRST_MAIN_CONTROL = 101;
inline constexpr int LAST_MAIN_CONTROL = 121;

// Controls of the Local filename dialog (template 102).
inline constexpr int IDC_LOCAL_NAME = 202;
inline constexpr int IDC_LOCAL_ABORT = 203;
inline constexpr int IDC_LOCAL_LABEL = 204;
