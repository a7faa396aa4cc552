// How the painting and view hooks rewrite the image names that the server
// writes inside texts: a paint panel's shape description and a tree's node
// list. The server names images as it knows them; the browser can only load
// what the resource store answers for a name.
#pragma once

#include <string>

#include "lib/hooks/browse_cells.h"

class tStringList;

// A shape description: pairs "key=value" separated by ";". A text without
// "image-file=" (in any case) is answered unchanged. Otherwise it is rebuilt
// pair by pair: each key lower-cased, each pair followed by ";", a pair
// without a key or a value dropped, and the value of "image-file" cut to
// what follows its first "rpo:" and replaced by the store's answer when the
// store knows the image. A value keeps every "=" after the key's own, as a
// shape without an image keeps it: the key ends at the first "=".
std::string RewriteShapeText(const std::string& text, const ImageLookup& lookup);

// A tree's node list: six texts per node, the fifth and sixth of each group
// (positions 4 and 5 modulo 6) image names, replaced by the store's answer,
// an empty one included. The other texts stay as they came.
void RewriteTreeNodes(tStringList& nodes, const ImageLookup& lookup);
