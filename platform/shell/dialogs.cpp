/*
 * Shows GTK message dialogs on the main thread and reports a yes/no answer through a callback or a
 * blocking wait. Each open dialog has an entry in AppCore::dialogs keyed by a fresh id. A heap
 * DialogSignals record travels with the widget's "response" signal. on_response finds the entry by
 * that id, removes it, destroys the widget and calls the callback. Calls from other threads go
 * through MainQueue, and any path that cannot show the dialog answers false.
 */
#include <platform/shell/internal.h>

namespace platform::shell {

namespace {

// Deleted by the signal closure's destroy callback when the widget goes; the app is held weakly so
// an open dialog does not keep it alive.
struct DialogSignals {
    std::weak_ptr<AppCore> app;
    int64_t id;
    std::function<void(bool)> on_answer;
};

void on_response(GtkDialog*, gint response, gpointer data)
{
    auto& signals = *static_cast<DialogSignals*>(data);
    auto app = signals.app.lock();
    if (!app)
        return;
    // Lookup is by id, and no entry means this dialog was already answered.
    auto open = std::find_if(app->dialogs.begin(), app->dialogs.end(), [&](OpenDialog const& dialog) { return dialog.id == signals.id; });
    if (open == app->dialogs.end())
        return;
    GtkWidget* widget = open->widget;
    // Erased before the widget is destroyed, so dismiss_open_dialogs sees the list shrink.
    app->dialogs.erase(open);
    // The single default button gives GTK_RESPONSE_OK and counts as accepted; cancel and
    // GTK_RESPONSE_DELETE_EVENT give false.
    bool accepted = response == GTK_RESPONSE_ACCEPT || response == GTK_RESPONSE_OK;
    // Moved out first because destroying the widget deletes `signals`.
    auto on_answer = std::move(signals.on_answer);
    gtk_widget_destroy(widget); // frees `signals`
    if (on_answer)
        on_answer(accepted);
}

void show_on_main(AppCore& app, MessageDialog dialog, std::function<void(bool)> on_answer)
{
    // Indexed by MessageDialog::Kind, whose order is Info, Warning, Error.
    static GtkMessageType const types[] = { GTK_MESSAGE_INFO, GTK_MESSAGE_WARNING, GTK_MESSAGE_ERROR };
    GtkWidget* widget = gtk_message_dialog_new(nullptr, GtkDialogFlags(0), types[int(dialog.kind)],
        dialog.buttons ? GTK_BUTTONS_NONE : GTK_BUTTONS_OK, "%s", dialog.message.c_str());
    gtk_window_set_title(GTK_WINDOW(widget), dialog.title.c_str());
    if (dialog.buttons) {
        // `buttons` is accept then cancel: the second gets CANCEL, the first ACCEPT, and ACCEPT is
        // the default response.
        gtk_dialog_add_button(GTK_DIALOG(widget), dialog.buttons->second.c_str(), GTK_RESPONSE_CANCEL);
        gtk_dialog_add_button(GTK_DIALOG(widget), dialog.buttons->first.c_str(), GTK_RESPONSE_ACCEPT);
        gtk_dialog_set_default_response(GTK_DIALOG(widget), GTK_RESPONSE_ACCEPT);
    }
    int64_t id = app.next_dialog_id++;
    g_signal_connect_data(widget, "response", G_CALLBACK(on_response), new DialogSignals { app.weak_from_this(), id, std::move(on_answer) },
        [](gpointer data, GClosure*) { delete static_cast<DialogSignals*>(data); }, GConnectFlags(0));
    app.dialogs.push_back(OpenDialog { .id = id, .dialog = std::move(dialog), .widget = widget });
    gtk_widget_show_all(widget);
}

}

void Dialogs::show(MessageDialog dialog, std::function<void(bool accepted)> on_answer) const
{
    auto app = m_app;
    // A closed queue means the loop has ended, so even the main thread falls through to post,
    // which refuses, and the caller gets false.
    if (app->on_main_thread() && !app->main_queue.closed()) {
        show_on_main(*app, std::move(dialog), std::move(on_answer));
        return;
    }
    // Once the loop has ended nobody can answer: the dialog counts as dismissed.
    auto answer = std::make_shared<std::function<void(bool)>>(std::move(on_answer));
    auto dismissed = [answer] {
        if (*answer)
            (*answer)(false);
    };
    bool posted = app->main_queue.post(
        [app, dialog = std::move(dialog), answer]() mutable { show_on_main(*app, std::move(dialog), std::move(*answer)); },
        [dismissed](bool ran) {
            if (!ran)
                dismissed();
        });
    if (!posted)
        dismissed();
}

Result<bool> Dialogs::show_blocking(MessageDialog dialog) const
{
    // Waiting here would stall the very loop that must show the dialog.
    if (m_app->on_main_thread())
        return fail("shell: a blocking dialog cannot be shown on the main thread");
    auto answer = std::make_shared<std::promise<bool>>();
    auto future = answer->get_future();
    bool posted = m_app->main_queue.post(
        [app = m_app, dialog = std::move(dialog), answer]() mutable {
            show_on_main(*app, std::move(dialog), [answer](bool accepted) { answer->set_value(accepted); });
        },
        [answer](bool ran) {
            if (!ran)
                answer->set_value(false);
        });
    if (!posted)
        return fail("shell: the event loop has ended");
    // Set by the dialog's answer, or with false when the queued work was dropped.
    return future.get();
}

void dismiss_open_dialogs(AppCore& app)
{
    // Each response runs on_response, which erases that front entry, so the loop ends; each dialog
    // is answered false.
    while (!app.dialogs.empty())
        gtk_dialog_response(GTK_DIALOG(app.dialogs.front().widget), GTK_RESPONSE_DELETE_EVENT);
}

}
