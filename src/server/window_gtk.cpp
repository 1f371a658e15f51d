// The application window on Linux: a GTK window holding a WebKit view of the local page, and
// desktop notifications through libnotify whose click brings the window forward.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <libnotify/notify.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>

#include "core/util/http.h"
#include "core/util/log.h"
#include "server/notify.h"
#include "server/server.h"
#include "server/window.h"

namespace kelvory::server {
namespace {

// The main window, used by the callbacks below; it is null before run_window creates it and again
// after gtk_main returns, which is why bring_front and app_active test it first.
GtkWidget* g_window = nullptr;
// Set once by run_window from the local port; on_permission and on_decide compare page addresses
// against it.
std::string g_origin;  // "http://127.0.0.1:PORT"

// The page may use the microphone; nothing else and no other origin may.
gboolean on_permission(WebKitWebView* view, WebKitPermissionRequest* request, gpointer) {
  const char* uri = webkit_web_view_get_uri(view);
  bool ours = uri && std::string(uri).rfind(g_origin + "/", 0) == 0;
  // Only audio capture is allowed: a request for audio and video together, video alone, or any
  // other kind of permission is denied.
  if (ours && WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request) &&
      webkit_user_media_permission_is_for_audio_device(WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request)) &&
      !webkit_user_media_permission_is_for_video_device(WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request))) {
    webkit_permission_request_allow(request);
  } else {
    webkit_permission_request_deny(request);
  }
  // TRUE tells WebKit the request was settled here, so its default handling does not run.
  return TRUE;
}

// Declared ahead because open_picture connects it while on_decide calls open_picture.
gboolean on_decide(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer);

// A picture of the page in a second window of its own (closing it leaves the application).
void open_picture(const std::string& uri) {
  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(win), APP_TITLE);
  gtk_window_set_default_size(GTK_WINDOW(win), 900, 700);
  // Transient for the main window when there is one, so it stays above it; the view in this window
  // also routes its links through on_decide.
  if (g_window) gtk_window_set_transient_for(GTK_WINDOW(win), GTK_WINDOW(g_window));
  WebKitWebView* view = WEBKIT_WEB_VIEW(webkit_web_view_new());
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide), nullptr);
  gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(view));
  webkit_web_view_load_uri(view, uri.c_str());
  gtk_widget_show_all(win);
}

// Links of the page: see link_action (window.h).
gboolean on_decide(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  // Only navigations and new-window requests are judged; FALSE for other decision types lets
  // WebKit apply its default.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitURIRequest* req = webkit_navigation_action_get_request(webkit_navigation_policy_decision_get_navigation_action(nav));
  std::string uri = webkit_uri_request_get_uri(req);
  // The third argument tells link_action whether this request asked for a new window.
  switch (link_action(uri, g_origin, type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)) {
    case LinkAction::Inside:
      // FALSE lets the navigation go on inside this view.
      return FALSE;
    case LinkAction::Picture:
      webkit_policy_decision_ignore(decision);
      open_picture(uri);
      return TRUE;
    case LinkAction::Ignore:
      webkit_policy_decision_ignore(decision);
      return TRUE;
    case LinkAction::Browser:
      break;
  }
  // Browser links are dropped in the view and handed to the desktop's default handler; an error
  // from it is freed and otherwise ignored.
  webkit_policy_decision_ignore(decision);
  GError* err = nullptr;
  gtk_show_uri_on_window(GTK_WINDOW(g_window), uri.c_str(), GDK_CURRENT_TIME, &err);
  if (err) g_error_free(err);
  return TRUE;
}

// Runs on the main loop; other threads reach it by queuing it with g_idle_add, as the window-show
// callback in run_window does.
void bring_front() {
  if (!g_window) return;
  gtk_widget_show_all(g_window);  // started hidden (--minimized) until now
  // Deiconify before present, so a minimized window is first restored and then raised.
  gtk_window_deiconify(GTK_WINDOW(g_window));
  gtk_window_present(GTK_WINDOW(g_window));
}

// Holds a copy of the notification's info; it is freed by the destroy callback given to
// notify_notification_add_action, not by on_action.
struct ClickData {
  json info;
};

// Runs on the main loop when the notification's "default" action fires: it raises the window,
// passes the info to notify::opened and then closes the notification.
void on_action(NotifyNotification* n, char*, gpointer data) {
  auto* cd = static_cast<ClickData*>(data);
  bring_front();
  notify::opened(cd->info);
  notify_notification_close(n, nullptr);
}

// ready_ is atomic because available() and send() may be called from other threads while setup()
// runs on the GTK thread.
class GtkNotifier : public notify::Backend {
 public:
  bool available() override { return ready_; }
  bool setup() {
    ready_ = notify_init(APP_TITLE);
    if (!ready_) log::warn("notify: native setup failed");
    return ready_;
  }
  bool app_active() override {
    if (!g_window) return false;
    auto check = [] {
      GdkWindow* w = gtk_widget_get_window(g_window);
      bool iconified = w && (gdk_window_get_state(w) & GDK_WINDOW_STATE_ICONIFIED);
      return gtk_widget_get_visible(g_window) && !iconified && gtk_window_is_active(GTK_WINDOW(g_window));
    };
    // On the thread that owns the default context the check runs directly; elsewhere it is queued
    // as an idle callback and the caller waits at most 500 ms, so a busy or stopped main loop
    // answers false.
    if (g_main_context_is_owner(g_main_context_default())) return check();
    // The promise is held by shared_ptr so the idle callback still has it when it runs after the
    // caller has timed out and returned.
    auto p = std::make_shared<std::promise<bool>>();
    auto fut = p->get_future();
    // g_idle_add takes only a raw pointer, so the std::function goes on the heap and the idle
    // callback deletes it after its one run.
    auto* heap = new std::function<void()>([p, check] { p->set_value(check()); });
    g_idle_add(
        [](gpointer d) -> gboolean {
          auto* f = static_cast<std::function<void()>*>(d);
          (*f)();
          delete f;
          return G_SOURCE_REMOVE;
        },
        heap);
    if (fut.wait_for(std::chrono::milliseconds(500)) != std::future_status::ready) return false;
    return fut.get();
  }
  // true means the notification was queued, not shown: it is built and shown later on the main
  // loop, and a failure there is only logged.
  bool send(const std::string& title, const std::string& body, const json& info) override {
    if (!ready_) return false;
    auto* job = new std::tuple<std::string, std::string, json>(title, body, info);
    g_idle_add(
        [](gpointer d) -> gboolean {
          auto* j = static_cast<std::tuple<std::string, std::string, json>*>(d);
          NotifyNotification* n = notify_notification_new(std::get<0>(*j).c_str(), std::get<1>(*j).c_str(), nullptr);
          auto* cd = new ClickData{std::get<2>(*j)};
          notify_notification_add_action(
              n, "default", "Open", on_action, cd, [](gpointer p) { delete static_cast<ClickData*>(p); });
          GError* err = nullptr;
          if (!notify_notification_show(n, &err) && err) {
            log::warn("notify: {}", err->message);
            g_error_free(err);
          }
          g_object_unref(n);
          // The queued job is deleted after the notification is handed to libnotify, on every path
          // through the callback.
          delete j;
          return G_SOURCE_REMOVE;
        },
        job);
    return true;
  }

 private:
  std::atomic<bool> ready_{false};
};

int run_window(State& state, const std::string& url) {
  gtk_init(nullptr, nullptr);
  g_origin = "http://127.0.0.1:" + std::to_string(state.local_port.load());

  auto notifier = std::make_shared<GtkNotifier>();
  notifier->setup();
  notify::set_backend(notifier);
  // Records a pending open with the conversation id (null when absent) and a play flag that is
  // true only for a boolean true, so {"play":"yes"} gives false.
  notify::set_on_open([&state](const json& info) {
    state.set_pending_open({{"conversation_id", info.value("conversation_id", json(nullptr))},
                            {"play", info.contains("play") && info["play"].is_boolean() && info["play"].get<bool>()}});
  });

  g_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(g_window), APP_TITLE);
  gtk_window_set_default_size(GTK_WINDOW(g_window), 1280, 820);
  // Zeroed hints with only GDK_HINT_MIN_SIZE, so only min_width and min_height are read and the
  // window cannot shrink below 960×640.
  GdkGeometry hints{};
  hints.min_width = 960;
  hints.min_height = 640;
  gtk_window_set_geometry_hints(GTK_WINDOW(g_window), nullptr, &hints, GDK_HINT_MIN_SIZE);

  WebKitWebView* view = WEBKIT_WEB_VIEW(webkit_web_view_new());
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_enable_media_stream(settings, TRUE);
  webkit_settings_set_enable_webaudio(settings, TRUE);
  g_signal_connect(view, "permission-request", G_CALLBACK(on_permission), nullptr);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide), nullptr);
  // Set here because the media stream and Web Audio settings above make capture possible in this
  // view.
  state.mic_ok = true;

  gtk_container_add(GTK_CONTAINER(g_window), GTK_WIDGET(view));
  // Destroying the main window ends gtk_main; picture windows have no such handler.
  g_signal_connect(g_window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  // SIGTERM and Ctrl+C close the window like its close button: the application then ends in
  // order (background passes stopped, app.lock released).
  auto on_stop_signal = [](gpointer) -> gboolean {
    gtk_main_quit();
    return G_SOURCE_REMOVE;
  };
  // g_unix_signal_add delivers the signal as a main-loop source, so gtk_main_quit runs on the GTK
  // thread, not inside a signal handler; the ids are kept to remove the sources after the loop.
  guint sig_term = g_unix_signal_add(SIGTERM, on_stop_signal, nullptr);
  guint sig_int = g_unix_signal_add(SIGINT, on_stop_signal, nullptr);
  webkit_web_view_load_uri(view, url.c_str());
  // The window-show callback may be called from any thread, so it only queues bring_front on the
  // main loop.
  state.set_window_show([] {
    g_idle_add(
        [](gpointer) -> gboolean {
          bring_front();
          return G_SOURCE_REMOVE;
        },
        nullptr);
  });
  if (state.start_hidden) gtk_widget_show(GTK_WIDGET(view));  // the window itself waits for "show"
  else gtk_widget_show_all(g_window);
  gtk_main();
  // After the loop, window-show is cleared first so no new bring_front gets queued, then the
  // signal sources are removed, the notifier is detached and g_window is cleared before
  // notify_uninit.
  state.set_window_show(nullptr);
  // The lookup skips a source that is already gone, as after a stop signal, since its callback
  // returns G_SOURCE_REMOVE.
  for (guint id : {sig_term, sig_int})
    if (GSource* src = g_main_context_find_source_by_id(nullptr, id)) g_source_destroy(src);
  notify::set_backend(nullptr);
  g_window = nullptr;
  notify_uninit();
  return 0;
}

}  // namespace

// The entry point looked up by the application after loading this module.
extern "C" __attribute__((visibility("default"))) int kelvory_run_window(State* state, const char* url) {
  // state is dereferenced and url is turned into a std::string, so both must be non-null.
  return run_window(*state, url);
}

}  // namespace kelvory::server
