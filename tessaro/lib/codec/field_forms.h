// The interpreters of a side's field descriptors for the two browser forms:
// one primitive call of the writer or reader per field, in order, and
// nothing else. The writers and readers give the message classes their field
// interfaces (remote/fieldcodec.h) through them.
#pragma once

#include "remote/fieldcodec.h"

class BufferReader;
class BufferWriter;
class JSON_Reader;
class JSON_Writer;

namespace orh {
namespace codec {

// obj is the MESSAGE_ object the offsets are relative to.
void readBuffer(void* obj, const Side& side, BufferReader* reader);
void writeBuffer(void* obj, const Side& side, BufferWriter* writer);
void readJson(void* obj, const Side& side, JSON_Reader* reader);
void writeJson(void* obj, const Side& side, JSON_Writer* writer);

}  // namespace codec
}  // namespace orh
