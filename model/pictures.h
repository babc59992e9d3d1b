#pragma once
// The application's named pictures, read once from the resources folder
// beside the program (or in the application folder) and then held by the
// application object. Each returns nullptr when its file is missing or
// unreadable; the next call tries again.
#include "rbframework/picture.h"

rb::PicturePtr bgmain();
rb::PicturePtr button3();
rb::PicturePtr button3mac();
rb::PicturePtr button4();
rb::PicturePtr button4mac();
rb::PicturePtr clipboard48x48();
rb::PicturePtr line();
rb::PicturePtr Log();
rb::PicturePtr schedule();
rb::PicturePtr textfile48x48();
rb::PicturePtr webdevarrowright32x32();
rb::PicturePtr webdevok32x32();
rb::PicturePtr Computer_1();
rb::PicturePtr Disk_1();
rb::PicturePtr q_backuo_1();
rb::PicturePtr All_task_1();
rb::PicturePtr Macbackground();
rb::PicturePtr MAC_Malvor_logo_2();
rb::PicturePtr QRX_bgmain();
rb::PicturePtr Quorin_ICO();
