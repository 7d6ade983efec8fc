#!/usr/bin/python3
"""An undecorated GTK 4 window of one solid colour, for tests that compare
captured pixels with what the screen shows. Prints "ready" once shown; with
--clicks, also "click X Y" for every press of the first mouse button that
reaches it, at the window's own coordinates.

    colour_patch.py [--clicks] RRGGBB [TITLE]
"""
import sys

import gi

gi.require_version("Gtk", "4.0")
from gi.repository import Gtk, Gdk  # noqa: E402

clicks = "--clicks" in sys.argv[1:]
arguments = [argument for argument in sys.argv[1:] if argument != "--clicks"]


def pressed(_gesture, _count, x, y):
    print("click %d %d" % (x, y), flush=True)


def activate(app):
    css = Gtk.CssProvider()
    css.load_from_data(("window { background: #%s; }" % arguments[0]).encode())
    Gtk.StyleContext.add_provider_for_display(Gdk.Display.get_default(), css, Gtk.STYLE_PROVIDER_PRIORITY_USER)
    window = Gtk.ApplicationWindow(application=app, title=arguments[1] if len(arguments) > 1 else "Patch")
    window.set_decorated(False)
    window.set_default_size(240, 190)
    if clicks:
        gesture = Gtk.GestureClick(button=1)
        gesture.connect("pressed", pressed)
        window.add_controller(gesture)
    window.present()
    print("ready", flush=True)


app = Gtk.Application(application_id="org.example.ColourPatch")
app.connect("activate", activate)
app.run([])
