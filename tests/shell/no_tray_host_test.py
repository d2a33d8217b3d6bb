#!/usr/bin/env python3
"""The window on a desktop with no tray host: Xvfb with openbox and no status area, as on a desktop
without one or when the app starts before the panel.

usage: no_tray_host_test.py <mirvek-cashlogy-agent> <x11_poke> <launch_clock> [unittest test names]

Without a tray icon the close button minimizes the window instead of hiding it: it stays in the
window manager's list of windows (a taskbar's buttons), and the taskbar or a second launch brings
it back, restored and active. Once a tray host starts, the icon appears in it and its "Esci" ends
the process with code 0.
"""
import os
import sys
import unittest

import tray_test
from tray_test import wait_for


class NoTrayHostTest(tray_test.Desktop):
    WM = True
    TRAY_HOST = False

    def client_list(self):
        """The windows the window manager lists for taskbars and pagers (_NET_CLIENT_LIST)."""
        out = self.x_tool("xprop", "-root", "_NET_CLIENT_LIST") or ""
        return [int(w, 16) for w in out.partition("#")[2].replace(",", " ").split()]

    def minimized_and_listed(self, wid):
        return (self.wm_state(wid) == "Iconic" and self.map_state(wid) != "IsViewable"
                and int(wid, 16) in self.client_list())

    def test_the_window_is_never_lost_and_the_tray_comes_with_its_host(self):
        wid = self.started()
        self.assertEqual(self.find_windows(r'\("panel" "trayer"\)'), [], "a tray host is there")
        ways = [
            ("the taskbar", lambda: self.poke("activate", wid)),
            ("a second launch", self.second_launch),
        ]
        for what, bring_back in ways:
            with self.subTest(what):
                self.poke("close", wid)
                wait_for("the window minimized, and still listed for the taskbar, after its close button",
                         lambda: self.minimized_and_listed(wid), 10)
                state = self.x_tool("xprop", "-id", wid, "_NET_WM_STATE") or ""
                self.assertNotIn("_NET_WM_STATE_SKIP_TASKBAR", state)
                self.assertIsNone(self.app.poll(), "closing the window ended the process")
                bring_back()
                wait_for(f"the window restored after {what}", lambda: self.wm_state(wid) == "Normal"
                         and self.map_state(wid) == "IsViewable", 10)
                wait_for(f"the window active after {what}", lambda: self.active_window() == int(wid, 16), 10)
                # The operator closes the window again once it has come back and answers.
                self.handled_so_far(wid)

        # A tray host starts: the icon appears in it, and from then on the close button hides the
        # window, as with a tray host from the start.
        self.start_tray_host()
        icon = self.tray_icon()
        self.assertEqual(self.pid_of(icon), self.app.pid)
        self.poke("close", wid)
        wait_for("the window hidden after its close button", lambda: self.map_state(wid) == "IsUnMapped"
                 and int(wid, 16) not in self.client_list(), 10)
        self.assertIsNone(self.app.poll())
        # The icon's menu offers "Esci", which ends the process.
        menu = self.open_tray_menu()
        self.menu_item_inks(menu)  # waits until the menu has painted its items, "Esci" enabled
        self.click_menu_item(menu, 2)
        self.assertEqual(self.app.wait(timeout=15), 0)


if __name__ == "__main__":
    if len(sys.argv) < 4:
        sys.exit(__doc__)
    tray_test.APP, tray_test.POKE, tray_test.CLOCK = (os.path.abspath(a) for a in sys.argv[1:4])
    unittest.main(argv=[sys.argv[0], "-v", *sys.argv[4:]])
