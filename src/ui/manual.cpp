// The Help window: the manual page as its formatter lays it out, built into
// the program so it always describes this very version.
#include "platform/win/win.h"
#include "ui/commands.h"
#include "ui/ui.h"

// The formatted page, generated from docs/tarn.1 at build time.
extern const char MANUAL_TEXT[];

void ShowManual() { win::ShowTextWindow(app.mainWindow, "Tarn Help", MANUAL_TEXT); }
