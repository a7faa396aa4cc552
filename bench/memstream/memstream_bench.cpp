// The byte stream's hot primitives: every field of every message goes through them.
#include <benchmark/benchmark.h>

#include "lib_base/memstream.h"
#include "lib_base/tvalue.h"
#include "lib_comm/msgpack.h"

namespace {

// Times integer and string fields on a TMemoryStream, then a whole message carried through a
// TDataPack. Streams and packs live outside the timed loops and are cleared or rewound on each
// pass, and results go to DoNotOptimize so the compiler cannot drop the work. The field benchmarks
// report items as iterations times fields per pass, so their rates are per field; the message
// benchmark sets no item count and gives time per message.
void BM_WriteInts(benchmark::State& state) {
  TMemoryStream s;
  for (auto _ : state) {
    s.Clear();
    for (int i = 0; i < 1000; ++i) s.WriteMSInt(i);
    benchmark::DoNotOptimize(s.Memory());
  }
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_WriteInts);

void BM_ReadInts(benchmark::State& state) {
  TMemoryStream s;
  // Filled once before timing starts, so the loop below measures reads alone.
  for (int i = 0; i < 1000; ++i) s.WriteMSInt(i);
  for (auto _ : state) {
    s.Position(0);
    int64_t sum = 0;
    for (int i = 0; i < 1000; ++i) sum += s.ReadMSInt(-1, 1);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_ReadInts);

void BM_StringsRoundTrip(benchmark::State& state) {
  TMemoryStream s;
  for (auto _ : state) {
    s.Clear();
    for (int i = 0; i < 100; ++i) s.WriteMSString("a field text of some length");
    s.Position(0);
    int32_t total = 0;
    for (int i = 0; i < 100; ++i) total += s.ReadMSString(-1, 1).Length();
    benchmark::DoNotOptimize(total);
  }
  // One item is a write plus a read of one string.
  state.SetItemsProcessed(state.iterations() * 100);
}
BENCHMARK(BM_StringsRoundTrip);

// A typical message: header, handles, coordinates, a text, a double, a variant list.
void BM_MessageThroughPack(benchmark::State& state) {
  TMsgPack msg, in;
  TDataPack pack;
  tVariantList params;
  for (int i = 0; i < 4; ++i) {
    auto* v = new tVariant();
    // Gives C, N, C, N, holding "param", 1, "param", 3.
    v->ValueType(i % 2 ? 'N' : 'C');
    if (i % 2) {
      v->value.n = i;
    } else {
      v->String() = "param";
    }
    params.Add(v);
  }
  for (auto _ : state) {
    msg.Clear();
    msg.SetHeader(17, 0x0485);
    msg.WriteMSHandleC(3);
    for (int i = 0; i < 4; ++i) msg.WriteMSCoords(int16_t(i * 10));
    msg.WriteMSString("caption");
    msg.WriteMSDouble(3.25);
    msg.WriteMSVariantList(params);
    pack.Clear();
    pack.WriteStream(&msg);
    pack.Position(0);
    pack.NextMsgPack(&in);
    // The reads follow the order of the writes above: handle, four coordinates, text, double,
    // list.
    in.ReadMSHandleC(-1, 1);
    for (int i = 0; i < 4; ++i) in.ReadMSCoords(-1, 1);
    in.ReadMSString(-1, 1);
    in.ReadMSDouble(-1, 1);
    tVariantList back;
    in.ReadMSVariantList(back, -1, 1);
    benchmark::DoNotOptimize(back.Count());
  }
}
BENCHMARK(BM_MessageThroughPack);

}  // namespace
