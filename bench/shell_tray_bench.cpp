// What the tray menu costs by persona count (one check item each), for the
// ways the indicator library lets a menu change: a new menu built and then
// attached (what a changed menu costs when rebuilt), an empty menu attached and
// then filled, and the attached menu's items updated in place. Each time
// includes the idle work the indicator queues. Run by hand:
//   tests/shell/run-gui build/bench/shell_tray_bench [counts...]

#include <libayatana-appindicator/app-indicator.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

void run_until_idle()
{
    while (g_main_context_iteration(nullptr, FALSE)) { }
}

void append_personas(GtkWidget* menu, int count, char const* prefix)
{
    for (int index = 0; index < count; ++index) {
        auto label = std::string(prefix) + " persona " + std::to_string(index);
        GtkWidget* item = gtk_check_menu_item_new_with_label(label.c_str());
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), index == 0);
        gtk_widget_show(item);
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    }
}

GtkWidget* owned_menu()
{
    GtkWidget* menu = gtk_menu_new();
    g_object_ref_sink(menu);
    return menu;
}

void release(GtkWidget* menu)
{
    gtk_widget_destroy(menu);
    g_object_unref(menu);
}

struct Costs {
    double built_then_attached;
    double attached_then_filled;
    double updated_in_place;
};

Costs measure(int count)
{
    AppIndicator* indicator = app_indicator_new("tray-bench", "image-missing", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
    GtkWidget* first = owned_menu();
    append_personas(first, count, "first");
    app_indicator_set_menu(indicator, GTK_MENU(first));
    run_until_idle();

    Costs costs {};
    // A changed menu, replaced as a whole: build, attach, drop the old one.
    auto start = Clock::now();
    GtkWidget* second = owned_menu();
    append_personas(second, count, "second");
    app_indicator_set_menu(indicator, GTK_MENU(second));
    release(first);
    run_until_idle();
    costs.built_then_attached = seconds_since(start);

    start = Clock::now();
    GtkWidget* third = owned_menu();
    app_indicator_set_menu(indicator, GTK_MENU(third));
    release(second);
    append_personas(third, count, "third");
    run_until_idle();
    costs.attached_then_filled = seconds_since(start);

    // The same structure with every label and check changed.
    start = Clock::now();
    GList* children = gtk_container_get_children(GTK_CONTAINER(third));
    int index = 0;
    for (GList* child = children; child; child = child->next, ++index) {
        auto label = "fourth persona " + std::to_string(index);
        gtk_menu_item_set_label(GTK_MENU_ITEM(child->data), label.c_str());
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(child->data), index == 1);
    }
    g_list_free(children);
    run_until_idle();
    costs.updated_in_place = seconds_since(start);

    release(third);
    g_object_unref(indicator);
    run_until_idle();
    return costs;
}

}

int main(int argc, char** argv)
{
    gtk_init(&argc, &argv);
    std::vector<int> counts;
    for (int index = 1; index < argc; ++index)
        counts.push_back(std::atoi(argv[index]));
    if (counts.empty())
        counts = { 100, 1000, 10000 };
    std::printf("%10s %22s %22s %22s\n", "personas", "built then attached s", "attached then filled s", "updated in place s");
    for (int count : counts) {
        auto costs = measure(count);
        std::printf("%10d %22.4f %22.4f %22.4f\n", count, costs.built_then_attached, costs.attached_then_filled, costs.updated_in_place);
        std::fflush(stdout);
    }
    return 0;
}
