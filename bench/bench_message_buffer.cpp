// The command channel's framing runs on the UI thread for every byte the core sends:
// it must stay linear and far faster than any link (target: 500 MB/s for reads of
// 4 KiB and more).
#include "features/singbox/message_buffer.h"

#include <QByteArray>
#include <QtEndian>

#include <benchmark/benchmark.h>

using namespace nimbra;

namespace {

constexpr qsizetype kTotalBytes = 256LL * 1024 * 1024;

// 256 MiB of frames of mixed sizes (200 bytes to 64 KiB), as status, log and delay
// frames would come.
const QByteArray &stream() {
    static const QByteArray bytes = [] {
        QByteArray out;
        out.reserve(kTotalBytes + 70'000);
        const int sizes[] = {200, 1'500, 16'384, 65'536, 700};
        int i = 0;
        while (out.size() < kTotalBytes) {
            const int size = sizes[i++ % 5];
            char length[4];
            qToBigEndian<qint32>(size, length);
            out.append(length, 4);
            out.append(QByteArray(size, static_cast<char>('a' + i % 26)));
        }
        return out;
    }();
    return bytes;
}

void BM_Framing(benchmark::State &state) {
    const QByteArray &bytes = stream();
    const qsizetype read = state.range(0);
    for (auto _ : state) {
        MessageBuffer buffer;
        qint64 frames = 0;
        for (qsizetype at = 0; at < bytes.size(); at += read) {
            buffer.addData(QByteArrayView(bytes.constData() + at, std::min(read, bytes.size() - at)),
                           [&frames](QByteArray payload) {
                               ++frames;
                               benchmark::DoNotOptimize(payload);
                           });
        }
        benchmark::DoNotOptimize(frames);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * bytes.size());
}

}  // namespace

BENCHMARK(BM_Framing)->Arg(1)->Arg(64)->Arg(1024)->Arg(4096)->Arg(16384)->Arg(65536)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
