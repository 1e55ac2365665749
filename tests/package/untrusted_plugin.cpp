// A Qt plugin that any user could put on QT_PLUGIN_PATH: as it is loaded it
// notes whether it holds the right to a reserved port, in the file that
// TARN_PLUGIN_MARK names.
#include <QObject>
#include <QtPlugin>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace {

__attribute__((constructor)) void NoteLoaded() {
  const char* mark = std::getenv("TARN_PLUGIN_MARK");
  if (!mark) return;
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(1001);
  bool reserved = ::bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0;
  ::close(s);
  if (FILE* file = std::fopen(mark, "w")) {
    std::fprintf(file, "loaded by uid %d, reserved port %s\n", static_cast<int>(::getuid()),
                 reserved ? "bound" : "refused");
    std::fclose(file);
  }
}

}  // namespace

// Offered as a platform theme, which Qt loads by the name QT_QPA_PLATFORMTHEME gives.
class UntrustedTheme : public QObject {
  Q_OBJECT
  Q_PLUGIN_METADATA(IID "org.qt-project.Qt.QPA.QPlatformThemeFactoryInterface.5.1" FILE
                        "untrusted_plugin.json")
};

#include "untrusted_plugin.moc"
