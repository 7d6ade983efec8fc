#!/usr/bin/python3
"""A small Qt 5 application for desktop tests: a status label, a button, a
line edit, a check box, and a form row whose label "City:" is the buddy of
a line edit beside a combo box of "Left", "Middle", "Right". Every change it
sees is printed on standard output ("status: ..."; the combo box's choice
as "status: combo: TEXT"), and "ready" once the window is shown.

Qt exposes accessibility when the session's accessibility switch is on, or
always with QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1.
"""
import sys

from PyQt5.QtWidgets import (QApplication, QCheckBox, QComboBox, QFormLayout, QLabel, QLineEdit, QPushButton,
                             QVBoxLayout, QWidget)


def main():
    app = QApplication(sys.argv)
    window = QWidget()
    window.setWindowTitle("Qt Fixture")
    layout = QVBoxLayout(window)
    status = QLabel("idle")
    layout.addWidget(status)

    def show(text):
        status.setText(text)
        print("status: " + text, flush=True)

    button = QPushButton("Press me")
    button.clicked.connect(lambda: show("pressed"))
    layout.addWidget(button)
    entry = QLineEdit()
    entry.setAccessibleName("Message")
    entry.textChanged.connect(lambda text: show("entry: " + text))
    layout.addWidget(entry)
    check = QCheckBox("Remember me")
    check.toggled.connect(lambda on: show("check: " + ("on" if on else "off")))
    layout.addWidget(check)
    form = QFormLayout()
    city = QLineEdit()
    caption = QLabel("&City:")
    caption.setBuddy(city)
    form.addRow(caption, city)
    combo = QComboBox()
    combo.addItems(["Left", "Middle", "Right"])
    combo.currentTextChanged.connect(lambda text: show("combo: " + text))
    form.addRow("Align:", combo)
    layout.addLayout(form)
    window.resize(300, 280)
    window.show()
    print("ready", flush=True)
    sys.exit(app.exec_())


if __name__ == "__main__":
    main()
