#!/usr/bin/python3
"""A GTK 4 window with one check button, for desktop tests of GTK 4's own
roles. Prints "ready" once shown and "check: on" / "check: off" when the
button toggles."""
import gi

gi.require_version("Gtk", "4.0")
from gi.repository import Gtk  # noqa: E402


def activate(app):
    window = Gtk.ApplicationWindow(application=app, title="GTK 4 Check")
    check = Gtk.CheckButton(label="Remember me")
    check.connect("toggled", lambda b: print("check: " + ("on" if b.get_active() else "off"), flush=True))
    window.set_child(check)
    window.present()
    print("ready", flush=True)


app = Gtk.Application(application_id="org.example.Gtk4Check")
app.connect("activate", activate)
app.run([])
