// libFuzzer target: binary browser requests read by BufferReader into message
// classes of the catalogue, or into a synthetic list of any field types.
#include "codec_fuzz_common.h"
#include "lib/codec/buffer_reader.h"

// The head of each input picks the target and the remaining bytes go to BufferReader. A failure
// that guarded catches ends the run before anything is written. After a good read the same values
// pass through writeConn, BufferWriter and JSON_Writer.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const fuzz::Header h = fuzz::header(data, size);
  if (h.used == 0) return 0;
  // The subtraction cannot wrap, because header cuts the field count to what is there: 5 bytes
  // asking for 10 fields give count 3 and used 5, leaving an empty request.
  BufferReader reader(reinterpret_cast<const char*>(data + h.used), static_cast<unsigned>(size - h.used));
  if (h.synthetic) {
    auto values = std::make_unique<fuzz::AllTypes>();
    const orh::codec::Side side{h.fields, h.count, 0};
    if (!fuzz::guarded([&] { orh::codec::readBuffer(values.get(), side, &reader); })) return 0;
    fuzz::writeOut([&](TConnectionReader* c) { orh::codec::writeConn(values.get(), side, c); },
                   [&](BufferWriter* w) { orh::codec::writeBuffer(values.get(), side, w); },
                   [&](JSON_Writer* w) {
                     // write_message takes a TMessage, so this wrapper lends the bare field list
                     // that form. It borrows values and side, which outlive the call.
                     struct One : TMessage {
                       One(fuzz::AllTypes* v, const orh::codec::Side& s) : TMessage(1, 1), values(v), side(s) {}
                       void write_json(orh::codec::JsonFieldWriter* jw) override { jw->writeFields(values, side); }
                       bool canFree() override { return true; }
                       fuzz::AllTypes* values;
                       const orh::codec::Side& side;
                     } one(values.get(), side);
                     w->write_message(&one);
                   });
    return 0;
  }
  std::unique_ptr<TMessage> m(fuzz::makeMessage(h));
  if (m == nullptr) return 0;
  if (!fuzz::guarded([&] { m->read_buffer(&reader); })) return 0;
  fuzz::writeOut([&](TConnectionReader* c) { m->write_conn(c); }, [&](BufferWriter* w) { w->write_message(m.get()); },
                 [&](JSON_Writer* w) { w->write_message(m.get()); });
  return 0;
}
