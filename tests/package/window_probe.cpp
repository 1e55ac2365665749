// Preloaded (LD_PRELOAD) into an installed tarn by deb_test.sh: it watches
// from inside the program for the main window on screen with start-up's
// usage text in its log, prints what it saw on stdout, and closes the window
// from its title bar, as a user would, so the program ends by itself.
#include <QApplication>
#include <QCoreApplication>
#include <QAbstractScrollArea>
#include <QVariant>
#include <QTimer>
#include <QWidget>

#include <cstdio>

namespace {

constexpr char MAIN_TITLE[] = "Tarn";
constexpr char STARTED[] = "Command line usage:";

QWidget* ShownMainWindow() {
  for (QWidget* top : QApplication::topLevelWidgets()) {
    if (!top->isVisible() || top->windowTitle() != MAIN_TITLE) continue;
    // The log shows its text in its property plainText.
    for (auto* log : top->findChildren<QAbstractScrollArea*>())
      if (log->property("plainText").toString().contains(STARTED)) return top;
  }
  return nullptr;
}

// Looks each time the program lets Qt run; start-up is over by then.
void Watch() {
  auto* timer = new QTimer(QCoreApplication::instance());
  timer->setInterval(10);
  QObject::connect(timer, &QTimer::timeout, [timer] {
    QWidget* window = ShownMainWindow();
    if (!window) return;
    timer->stop();
    std::printf("probe: main window \"%s\" shown, %dx%d, icon %s\n",
                window->windowTitle().toUtf8().constData(), window->width(), window->height(),
                window->windowIcon().isNull() ? "missing" : "set");
    std::fflush(stdout);
    window->close();
  });
  timer->start();
}

}  // namespace

Q_COREAPP_STARTUP_FUNCTION(Watch)
