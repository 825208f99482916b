/*
 * Runs the self-update dialog as a modal borderless window that paints itself with PaintPopup and
 * that the player cannot close: Enter, Escape and the window-close request are swallowed. DoModal
 * shows and centres the window, hands a close function to the start callback, then runs a nested
 * main loop until the close function's posted task quits it. Only the first close counts, and its
 * parameter, negated, is the dialog's result.
 */
#include "launcher_web/gtk/update_dialog.h"

#include <gtk/gtk.h>

#include <memory>

#include "launcher_web/gtk/launcher_window.h"

namespace launcher_gtk {
namespace {

// Shared by DoModal and every copy of the close function, so a close arriving after DoModal has
// returned still finds valid memory; ended then makes it a no-op.
struct ModalState {
  GMainLoop* loop = nullptr;
  bool ended = false;
  int result = -1;
};

gboolean OnKeyPress(GtkWidget*, GdkEventKey* event, gpointer) {
  // IDOK and IDCANCEL are swallowed: the player cannot stop the update half-way.
  switch (event->keyval) {
    case GDK_KEY_Return:
    case GDK_KEY_KP_Enter:
    case GDK_KEY_ISO_Enter:
    case GDK_KEY_Escape:
      return TRUE;
    default:
      return FALSE;
  }
}

}  // namespace

CUpdateDlg::CUpdateDlg(GtkWindowThread& thread, PopupStyle style, std::string text, int width,
                       int height)
    : thread_(thread), style_(std::move(style)), text_(std::move(text)), width_(width), height_(height) {}

int CUpdateDlg::DoModal(GtkWidget* owner, const StartFn& start) {
  // An invalid size returns -1 without creating a window.
  if (width_ <= 0 || height_ <= 0) return -1;
  auto state = std::make_shared<ModalState>();
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_decorated(GTK_WINDOW(window_), FALSE);
  gtk_window_set_resizable(GTK_WINDOW(window_), FALSE);
  gtk_window_set_modal(GTK_WINDOW(window_), TRUE);
  gtk_window_set_title(GTK_WINDOW(window_), text_.c_str());
  if (owner != nullptr) gtk_window_set_transient_for(GTK_WINDOW(window_), GTK_WINDOW(owner));
  gtk_widget_set_size_request(window_, width_, height_);
  GtkWidget* area = gtk_drawing_area_new();
  gtk_container_add(GTK_CONTAINER(window_), area);
  g_signal_connect(area, "draw", G_CALLBACK(+[](GtkWidget* widget, cairo_t* cr, gpointer data) {
                     auto* self = static_cast<CUpdateDlg*>(data);
                     PaintPopup(cr, gtk_widget_get_allocated_width(widget),
                                gtk_widget_get_allocated_height(widget), self->style_, self->text_);
                     return TRUE;
                   }),
                   this);
  g_signal_connect(window_, "key-press-event", G_CALLBACK(OnKeyPress), nullptr);
  // gtk_true returns TRUE, which blocks the close request.
  g_signal_connect(window_, "delete-event", G_CALLBACK(gtk_true), nullptr);
  gtk_widget_realize(window_);
  CenterOnWorkArea(window_, width_, height_);
  gtk_widget_show_all(window_);

  state->loop = g_main_loop_new(nullptr, FALSE);
  // The result is the negated parameter: close(3) makes DoModal return -3, close(0) returns 0.
  CloseFn close = [this, state](int param) {
    thread_.Post([state, param] {
      if (state->ended) return;
      state->ended = true;
      state->result = -param;
      g_main_loop_quit(state->loop);
    });
  };
  // When start is empty or refuses, the loop never runs and the result is -1.
  if (start && start(close)) {
    g_main_loop_run(state->loop);
  } else {
    state->ended = true;
    state->result = -1;
  }
  g_main_loop_unref(state->loop);
  state->loop = nullptr;
  gtk_widget_destroy(window_);
  window_ = nullptr;
  return state->result;
}

}  // namespace launcher_gtk
