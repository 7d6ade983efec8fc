#!/usr/bin/python3
"""An undecorated GTK 4 window of one solid colour, for tests that compare
captured pixels with what the screen shows. Prints "ready" once shown.

    colour_patch.py RRGGBB [TITLE]
"""
import sys

import gi

gi.require_version("Gtk", "4.0")
from gi.repository import Gtk, Gdk  # noqa: E402


def activate(app):
    css = Gtk.CssProvider()
    css.load_from_data(("window { background: #%s; }" % sys.argv[1]).encode())
    Gtk.StyleContext.add_provider_for_display(Gdk.Display.get_default(), css, Gtk.STYLE_PROVIDER_PRIORITY_USER)
    window = Gtk.ApplicationWindow(application=app, title=sys.argv[2] if len(sys.argv) > 2 else "Patch")
    window.set_decorated(False)
    window.set_default_size(240, 190)
    window.present()
    print("ready", flush=True)


app = Gtk.Application(application_id="org.example.ColourPatch")
app.connect("activate", activate)
app.run([])
