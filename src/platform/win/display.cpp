// Whether a user can see the program's windows at all.
#include <QGuiApplication>

#include "platform/win/win.h"

namespace win {

bool HasDisplay() {
  const QString platform = QGuiApplication::platformName();
  return platform != QLatin1String("offscreen") && platform != QLatin1String("minimal");
}

}  // namespace win
