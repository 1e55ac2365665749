// The widget of a top-level window. What Qt tells it (the close box, Escape,
// Enter, a file drop) only becomes a queued message; program code never runs
// here.
#include <QCloseEvent>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QKeyEvent>
#include <QMimeData>
#include <QUrl>

#include "platform/win/internal.h"

namespace win::detail {
namespace {

HWND ButtonNumbered(const Window& window, int id) {
  for (HWND handle : window.controls) {
    Window* control = Find(handle);
    if (control && control->id == id && control->kind == ControlKind::PushButton) return handle;
  }
  return NULL_HWND;
}

// The button Enter presses, as the dialog manager chooses it: the focused
// push button, else the default push button, else button IDOK.
HWND EnterButton(const Window& window, QWidget* focus) {
  Window* focused = FindWidget(focus);
  if (focused && !focused->topLevel && focused->kind == ControlKind::PushButton)
    return focused->handle;
  for (HWND handle : window.controls) {
    Window* control = Find(handle);
    if (control && control->kind == ControlKind::PushButton && (control->style & BS_DEFPUSHBUTTON))
      return handle;
  }
  return ButtonNumbered(window, IDOK);
}

std::vector<std::string> DroppedPaths(const QMimeData* data) {
  std::vector<std::string> paths;
  if (!data || !data->hasUrls()) return paths;
  for (const QUrl& url : data->urls())
    if (url.isLocalFile()) paths.push_back(DosPathOf(url.toLocalFile()));
  return paths;
}

class TopWidget : public QWidget {
 public:
  explicit TopWidget(bool dialog) : QWidget(nullptr, dialog ? Qt::Dialog : Qt::Window) {}

 protected:
  void closeEvent(QCloseEvent* event) override {
    event->ignore();  // the program decides, as with Windows' close box
    Window* window = FindWidget(this);
    if (window && isEnabled()) Post({window->handle, WM_SYSCOMMAND, SC_CLOSE, 0});
  }

  void keyPressEvent(QKeyEvent* event) override {
    Window* window = FindWidget(this);
    int key = event->key();
    bool dialogKey = key == Qt::Key_Escape || key == Qt::Key_Return || key == Qt::Key_Enter;
    if (!window || !dialogKey) {
      QWidget::keyPressEvent(event);
      return;
    }
    event->accept();
    if (key == Qt::Key_Escape) {
      HWND cancel = ButtonNumbered(*window, IDCANCEL);
      Post({window->handle, WM_COMMAND, IDCANCEL, MakeCommandLParam(cancel, BN_CLICKED)});
      return;
    }
    HWND button = EnterButton(*window, focusWidget());
    if (button == NULL_HWND) {
      Post({window->handle, WM_COMMAND, IDOK, 0});
    } else if (IsWindowEnabled(button)) {
      PostNotify(button, BN_CLICKED);
    }
  }

  void dragEnterEvent(QDragEnterEvent* event) override {
    if (isEnabled() && !DroppedPaths(event->mimeData()).empty()) event->acceptProposedAction();
  }

  void dragMoveEvent(QDragMoveEvent* event) override {
    if (isEnabled() && !DroppedPaths(event->mimeData()).empty()) event->acceptProposedAction();
  }

  void dropEvent(QDropEvent* event) override {
    Window* window = FindWidget(this);
    std::vector<std::string> paths = DroppedPaths(event->mimeData());
    if (!window || !isEnabled() || paths.empty()) return;
    HDROP drop = NewDrop(std::move(paths));
    Post({window->handle, WM_DROPFILES, static_cast<WPARAM>(drop), 0});
    event->acceptProposedAction();
  }
};

}  // namespace

QWidget* NewTopWidget(bool dialog) { return new TopWidget(dialog); }

}  // namespace win::detail
