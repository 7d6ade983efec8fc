// A small GTK3 application for desktop tests: buttons, an entry, a check
// box, a slider, a long list and a second window it opens, with a label that shows what happened
// last. Every change of that label is also printed on standard output
// ("status: ..."), so a test can see the effect of input it sent without
// reading the screen. SIGUSR1 opens the dialog, SIGUSR2 closes it.
//
//   fixture-app [--rows N] [--sections K] [--title TEXT] [--no-window] [--table] [--at X Y]
//
// --sections spreads the rows over K lists ("Items 1" ... "Items K") under
// one scroll area, as a settings page groups its rows. --table adds a
// two-column table of fruit above them. Selection changes print
// "selected: Row N" and "table selected: NAME"; activations (a double
// click, Return) "row: N" and "table activated: NAME".
//
// Return in the entry prints "activated: TEXT".
//
// Right of the list, a small form: a caption "Title:" beside an entry with
// nothing that ties them (as many forms are built), "City:" as the
// mnemonic label of another entry (which says it labels it), and a combo
// box of "Left", "Middle", "Right" whose choice prints "combo: TEXT". The
// list keeps its place and height (only its width gives way).
//
// "ready" is printed once the window is on screen.

#include <glib-unix.h>
#include <gtk/gtk.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

struct Fixture {
  GtkWidget* status = nullptr;
  GtkWidget* dialog = nullptr;
  int presses = 0;
  int rows = 40;
  int sections = 1;
  bool window = true;
  bool table = false;
  int x = 40, y = 40;  // where the window asks to be, in the toolkit's pixels
  std::string title = "Fixture App";
};

void show(Fixture* f, const std::string& text) {
  gtk_label_set_text(GTK_LABEL(f->status), text.c_str());
  std::printf("status: %s\n", text.c_str());
  std::fflush(stdout);
}

void onPress(GtkButton*, gpointer data) {
  auto* f = static_cast<Fixture*>(data);
  show(f, "pressed " + std::to_string(++f->presses));
}

void onReset(GtkButton*, gpointer data) {
  auto* f = static_cast<Fixture*>(data);
  f->presses = 0;
  show(f, "reset");
}

void onEntry(GtkEditable* entry, gpointer data) {
  show(static_cast<Fixture*>(data), std::string("entry: ") + gtk_entry_get_text(GTK_ENTRY(entry)));
}

// Return in the entry.
void onActivate(GtkEntry* entry, gpointer data) {
  show(static_cast<Fixture*>(data), std::string("activated: ") + gtk_entry_get_text(entry));
}

void onCheck(GtkToggleButton* check, gpointer data) {
  show(static_cast<Fixture*>(data), gtk_toggle_button_get_active(check) ? "check: on" : "check: off");
}

void onSlider(GtkRange* range, gpointer data) {
  show(static_cast<Fixture*>(data), "slider: " + std::to_string(static_cast<int>(gtk_range_get_value(range))));
}

void onCombo(GtkComboBox* combo, gpointer data) {
  gchar* text = gtk_combo_box_text_get_active_text(GTK_COMBO_BOX_TEXT(combo));
  show(static_cast<Fixture*>(data), std::string("combo: ") + (text ? text : ""));
  g_free(text);
}

// Captions beside their fields in a grid's rows.
GtkWidget* form(Fixture* f) {
  GtkWidget* grid = gtk_grid_new();
  gtk_grid_set_row_spacing(GTK_GRID(grid), 6);
  gtk_grid_set_column_spacing(GTK_GRID(grid), 12);
  auto caption = [&](GtkWidget* label, int row) {
    gtk_widget_set_halign(label, GTK_ALIGN_END);
    gtk_grid_attach(GTK_GRID(grid), label, 0, row, 1, 1);
  };
  caption(gtk_label_new("Title:"), 0);
  GtkWidget* title = gtk_entry_new();
  gtk_grid_attach(GTK_GRID(grid), title, 1, 0, 1, 1);
  GtkWidget* cityLabel = gtk_label_new_with_mnemonic("_City:");
  caption(cityLabel, 1);
  GtkWidget* city = gtk_entry_new();
  gtk_label_set_mnemonic_widget(GTK_LABEL(cityLabel), city);
  gtk_grid_attach(GTK_GRID(grid), city, 1, 1, 1, 1);
  caption(gtk_label_new("Align:"), 2);
  GtkWidget* combo = gtk_combo_box_text_new();
  for (const char* choice : {"Left", "Middle", "Right"})
    gtk_combo_box_text_append_text(GTK_COMBO_BOX_TEXT(combo), choice);
  gtk_combo_box_set_active(GTK_COMBO_BOX(combo), 0);
  gtk_widget_set_halign(combo, GTK_ALIGN_START);
  g_signal_connect(combo, "changed", G_CALLBACK(onCombo), f);
  gtk_grid_attach(GTK_GRID(grid), combo, 1, 2, 1, 1);
  return grid;
}

void onRow(GtkListBox*, GtkListBoxRow* row, gpointer data) {
  show(static_cast<Fixture*>(data), "row: " + std::to_string(gtk_list_box_row_get_index(row) + 1));
}

void onRowSelected(GtkListBox*, GtkListBoxRow* row, gpointer data) {
  if (row) show(static_cast<Fixture*>(data), "selected: Row " + std::to_string(gtk_list_box_row_get_index(row) + 1));
}

std::string fruitAt(GtkTreeModel* model, GtkTreeIter* iter) {
  gchar* name = nullptr;
  gtk_tree_model_get(model, iter, 0, &name, -1);
  std::string out = name ? name : "";
  g_free(name);
  return out;
}

void onTableSelection(GtkTreeSelection* selection, gpointer data) {
  GtkTreeModel* model = nullptr;
  GtkTreeIter iter;
  if (gtk_tree_selection_get_selected(selection, &model, &iter))
    show(static_cast<Fixture*>(data), "table selected: " + fruitAt(model, &iter));
}

void onTableActivated(GtkTreeView* view, GtkTreePath* path, GtkTreeViewColumn*, gpointer data) {
  GtkTreeModel* model = gtk_tree_view_get_model(view);
  GtkTreeIter iter;
  if (gtk_tree_model_get_iter(model, &iter, path))
    show(static_cast<Fixture*>(data), "table activated: " + fruitAt(model, &iter));
}

GtkWidget* fruitTable(Fixture* f) {
  GtkListStore* store = gtk_list_store_new(2, G_TYPE_STRING, G_TYPE_STRING);
  const char* rows[][2] = {{"Apple", "red"}, {"Banana", "yellow"}, {"Cherry", "dark red"}, {"Damson", "purple"}};
  for (const auto& r : rows) {
    GtkTreeIter iter;
    gtk_list_store_append(store, &iter);
    gtk_list_store_set(store, &iter, 0, r[0], 1, r[1], -1);
  }
  GtkWidget* view = gtk_tree_view_new_with_model(GTK_TREE_MODEL(store));
  g_object_unref(store);
  atk_object_set_name(gtk_widget_get_accessible(view), "Fruit");
  gtk_tree_view_append_column(GTK_TREE_VIEW(view), gtk_tree_view_column_new_with_attributes(
                                                       "Name", gtk_cell_renderer_text_new(), "text", 0, nullptr));
  gtk_tree_view_append_column(GTK_TREE_VIEW(view), gtk_tree_view_column_new_with_attributes(
                                                       "Colour", gtk_cell_renderer_text_new(), "text", 1, nullptr));
  GtkTreeSelection* selection = gtk_tree_view_get_selection(GTK_TREE_VIEW(view));
  gtk_tree_selection_unselect_all(selection);
  g_signal_connect(selection, "changed", G_CALLBACK(onTableSelection), f);
  g_signal_connect(view, "row-activated", G_CALLBACK(onTableActivated), f);
  return view;
}

// A second window, so tests can see a window come and go.
void onOpenDialog(GtkButton*, gpointer data) {
  auto* f = static_cast<Fixture*>(data);
  GtkWidget* dialog = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(dialog), "Details");
  gtk_window_set_default_size(GTK_WINDOW(dialog), 300, 120);
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 6);
  gtk_container_set_border_width(GTK_CONTAINER(box), 12);
  gtk_box_pack_start(GTK_BOX(box), gtk_label_new("Some details"), FALSE, FALSE, 0);
  GtkWidget* close = gtk_button_new_with_label("Close");
  g_signal_connect_swapped(close, "clicked", G_CALLBACK(gtk_widget_destroy), dialog);
  gtk_box_pack_start(GTK_BOX(box), close, FALSE, FALSE, 0);
  gtk_container_add(GTK_CONTAINER(dialog), box);
  g_signal_connect(dialog, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer d) {
                     static_cast<Fixture*>(d)->dialog = nullptr;
                     show(static_cast<Fixture*>(d), "dialog closed");
                   }),
                   f);
  if (f->dialog) gtk_widget_destroy(f->dialog);
  f->dialog = dialog;
  gtk_widget_show_all(dialog);
  show(f, "dialog opened");
}

// SIGUSR1 opens the dialog and SIGUSR2 closes it, so a test can change the
// interface without going through the accessibility interface it tests.
gboolean onOpenSignal(gpointer data) {
  onOpenDialog(nullptr, data);
  return G_SOURCE_CONTINUE;
}

gboolean onCloseSignal(gpointer data) {
  auto* f = static_cast<Fixture*>(data);
  if (f->dialog) gtk_widget_destroy(f->dialog);
  return G_SOURCE_CONTINUE;
}

gboolean onMapped(GtkWidget*, GdkEvent*, gpointer) {
  std::printf("ready\n");
  std::fflush(stdout);
  return FALSE;
}

void activate(GtkApplication* app, gpointer data) {
  auto* f = static_cast<Fixture*>(data);
  if (!f->window) {
    // A process with accessibility and no window, as a tray or background
    // program is.
    g_application_hold(G_APPLICATION(app));
    std::printf("ready\n");
    std::fflush(stdout);
    return;
  }
  GtkWidget* window = gtk_application_window_new(app);
  gtk_window_set_title(GTK_WINDOW(window), f->title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), 640, 560);
  gtk_window_move(GTK_WINDOW(window), f->x, f->y);

  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 6);
  gtk_container_set_border_width(GTK_CONTAINER(box), 12);
  gtk_container_add(GTK_CONTAINER(window), box);

  f->status = gtk_label_new("ready");
  gtk_box_pack_start(GTK_BOX(box), f->status, FALSE, FALSE, 0);

  GtkWidget* buttons = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
  GtkWidget* press = gtk_button_new_with_label("Press me");
  g_signal_connect(press, "clicked", G_CALLBACK(onPress), f);
  GtkWidget* reset = gtk_button_new_with_label("Reset");
  g_signal_connect(reset, "clicked", G_CALLBACK(onReset), f);
  GtkWidget* open = gtk_button_new_with_label("Open dialog");
  g_signal_connect(open, "clicked", G_CALLBACK(onOpenDialog), f);
  gtk_box_pack_start(GTK_BOX(buttons), press, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(buttons), reset, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(buttons), open, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), buttons, FALSE, FALSE, 0);

  GtkWidget* entry = gtk_entry_new();
  gtk_entry_set_placeholder_text(GTK_ENTRY(entry), "Type here");
  atk_object_set_name(gtk_widget_get_accessible(entry), "Message");
  g_signal_connect(entry, "changed", G_CALLBACK(onEntry), f);
  g_signal_connect(entry, "activate", G_CALLBACK(onActivate), f);
  gtk_box_pack_start(GTK_BOX(box), entry, FALSE, FALSE, 0);

  GtkWidget* check = gtk_check_button_new_with_label("Remember me");
  g_signal_connect(check, "toggled", G_CALLBACK(onCheck), f);
  gtk_box_pack_start(GTK_BOX(box), check, FALSE, FALSE, 0);

  GtkWidget* slider = gtk_scale_new_with_range(GTK_ORIENTATION_HORIZONTAL, 0, 100, 1);
  atk_object_set_name(gtk_widget_get_accessible(slider), "Volume");
  gtk_range_set_value(GTK_RANGE(slider), 50);
  g_signal_connect(slider, "value-changed", G_CALLBACK(onSlider), f);
  gtk_box_pack_start(GTK_BOX(box), slider, FALSE, FALSE, 0);

  if (f->table) gtk_box_pack_start(GTK_BOX(box), fruitTable(f), FALSE, FALSE, 0);

  GtkWidget* scroller = gtk_scrolled_window_new(nullptr, nullptr);
  GtkWidget* lists = f->sections > 1 ? gtk_box_new(GTK_ORIENTATION_VERTICAL, 8) : nullptr;
  for (int s = 0, row = 1; s < f->sections; ++s) {
    GtkWidget* list = gtk_list_box_new();
    std::string name = f->sections > 1 ? "Items " + std::to_string(s + 1) : "Items";
    atk_object_set_name(gtk_widget_get_accessible(list), name.c_str());
    for (int end = f->rows * (s + 1) / f->sections; row <= end; ++row) {
      GtkWidget* label = gtk_label_new(("Row " + std::to_string(row)).c_str());
      gtk_widget_set_halign(label, GTK_ALIGN_START);
      gtk_list_box_insert(GTK_LIST_BOX(list), label, -1);
    }
    g_signal_connect(list, "row-activated", G_CALLBACK(onRow), f);
    g_signal_connect(list, "row-selected", G_CALLBACK(onRowSelected), f);
    if (lists)
      gtk_box_pack_start(GTK_BOX(lists), list, FALSE, FALSE, 0);
    else
      gtk_container_add(GTK_CONTAINER(scroller), list);
  }
  if (lists) gtk_container_add(GTK_CONTAINER(scroller), lists);
  GtkWidget* listAndForm = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 12);
  gtk_box_pack_start(GTK_BOX(listAndForm), scroller, TRUE, TRUE, 0);
  GtkWidget* fields = form(f);
  gtk_widget_set_valign(fields, GTK_ALIGN_START);
  gtk_box_pack_start(GTK_BOX(listAndForm), fields, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), listAndForm, TRUE, TRUE, 0);

  g_signal_connect(window, "map-event", G_CALLBACK(onMapped), nullptr);
  g_unix_signal_add(SIGUSR1, onOpenSignal, f);
  g_unix_signal_add(SIGUSR2, onCloseSignal, f);
  gtk_widget_show_all(window);
  gtk_widget_grab_focus(entry);
}

}  // namespace

int main(int argc, char** argv) {
  Fixture f;
  // Our own options are taken out before GTK sees the rest.
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--rows") == 0 && i + 1 < argc) {
      f.rows = std::max(0, std::atoi(argv[++i]));
    } else if (std::strcmp(argv[i], "--sections") == 0 && i + 1 < argc) {
      f.sections = std::max(1, std::atoi(argv[++i]));
    } else if (std::strcmp(argv[i], "--at") == 0 && i + 2 < argc) {
      f.x = std::atoi(argv[++i]);
      f.y = std::atoi(argv[++i]);
    } else if (std::strcmp(argv[i], "--table") == 0) {
      f.table = true;
    } else if (std::strcmp(argv[i], "--no-window") == 0) {
      f.window = false;
    } else if (std::strcmp(argv[i], "--title") == 0 && i + 1 < argc) {
      f.title = argv[++i];
    } else {
      argv[kept++] = argv[i];
    }
  }
  argc = kept;
  // Not unique: several copies may run side by side in one session.
  GtkApplication* app = gtk_application_new("org.example.FixtureApp", G_APPLICATION_NON_UNIQUE);
  g_signal_connect(app, "activate", G_CALLBACK(activate), &f);
  int status = g_application_run(G_APPLICATION(app), argc, argv);
  g_object_unref(app);
  return status;
}
