// Pictures shown as their orientation says: TIFF's Orientation tag, and the
// EXIF tag of the same number and values that photos carry. The one place
// that turns and flips a picture: every reader of pictures from outside puts
// the rows it reads, in the order they are stored, through OrientPutRow.
//
// The values: 1 stored rows from the top, each from the left (as shown); 2
// from the top, each from the right (flipped across); 3 from the bottom,
// each from the right (turned half round); 4 from the bottom, each from the
// left (upside down); 5 to 8 stored on its side, each stored row a column
// of the shown picture: 5 from the left, each from the top; 6 from the
// right, each from the top (a photo taken with the phone upright); 7 from
// the right, each from the bottom; 8 from the left, each from the bottom.
#pragma once
#include <cstdint>

#include "bmp.h"

// The orientation a tag's value means: 1 to 8, anything else 1.
int OrientValue(int tag);
// Whether pictures of the orientation are stored on their side (5 to 8).
bool OrientSideways(int orientation);
// The size a picture stored storedWidth x storedHeight is shown at.
void OrientShownSize(int orientation, int storedWidth, int storedHeight, int* width, int* height);
// Puts stored row y of a picture into page, which shows the picture whole
// (OrientShownSize): the row holds as many pixels as the picture is stored
// wide (page's height for a picture on its side, else its width); y is
// within the rows stored.
void OrientPutRow(Bmp* page, int orientation, int y, const uint32_t* row);
