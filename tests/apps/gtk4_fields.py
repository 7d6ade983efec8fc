#!/usr/bin/python3
"""A GTK 4 window with the fields typing meets: an entry ("Name") and a spin
button ("Count", 0 to 1000, at 5). Prints "ready" once shown; "entry: TEXT"
when the entry's text changes and "activated: TEXT" on Return in it;
"count text: TEXT" when the spin button's text changes and "count: N" when
its number does (GTK commits the number on Return or when the focus
leaves)."""
import gi

gi.require_version("Gtk", "4.0")
from gi.repository import Gtk  # noqa: E402


def say(line):
    print(line, flush=True)


def activate(app):
    window = Gtk.ApplicationWindow(application=app, title="GTK 4 Fields")
    box = Gtk.Box(orientation=Gtk.Orientation.VERTICAL, spacing=6)
    entry = Gtk.Entry()
    entry.update_property([Gtk.AccessibleProperty.LABEL], ["Name"])
    entry.connect("changed", lambda e: say("entry: " + e.get_text()))
    entry.connect("activate", lambda e: say("activated: " + e.get_text()))
    count = Gtk.SpinButton.new_with_range(0, 1000, 1)
    count.set_value(5)
    count.update_property([Gtk.AccessibleProperty.LABEL], ["Count"])
    count.connect("changed", lambda s: say("count text: " + s.get_text()))
    count.connect("value-changed", lambda s: say("count: %d" % s.get_value_as_int()))
    box.append(entry)
    box.append(count)
    window.set_child(box)
    window.present()
    entry.grab_focus()
    say("ready")


app = Gtk.Application(application_id="org.example.Gtk4Fields")
app.connect("activate", activate)
app.run([])
