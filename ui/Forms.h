// The seven forms, created once each in the program's order, each with its
// parent: the main window for the information and RS232 dialogs, the
// information dialog for the others. The window system keeps a dialog over
// its parent, modal and placed over it.
#pragma once

#include "ui/Boot.h"
#include "ui/Firmware.h"
#include "ui/Infobox.h"
#include "ui/Main.h"
#include "ui/Passwd.h"
#include "ui/Rs232.h"
#include "ui/Web.h"

struct TForms {
    // The main form first: its creation prepares the links that the others use.
    TTarn mainWindow;
    Tinformation information{&mainWindow};
    TUpgradeForm upgradeForm{&information};
    TRS232Form rs232Form{&mainWindow};
    TNetManager netManager{&information};
    TPasswdBox passwdBox{&information};
    TReBoot reBoot{&information};
};
