// Frame assembly from a byte stream (Mqtt::Network's receive state machine)
// and packet encoding (Mqtt::Frame), against a plain memory copy of the same
// bytes on the same machine.

#include "mqtt/frame.h"
#include "mqtt/message.h"
#include "mqtt/network.h"
#include "tests/harness/fakeadapters.h"
#include "tests/harness/fakebroker.h"

#include <QBuffer>
#include <QByteArray>
#include <QCoreApplication>
#include <QDataStream>

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

namespace {

constexpr int LargePayload = 1024 * 1024;
constexpr int SmallPayload = 64;
// What one read of a busy TCP socket typically returns.
constexpr int ChunkSize = 64 * 1024;
// About 8 MiB of stream per iteration in both cases.
constexpr int LargePackets = 8;
constexpr int SmallPackets = 100000;

const QString Topic = QStringLiteral("bench/frames");

// A QoS 0 PUBLISH, encoded as the tests' scripted broker does, so that the
// assembly benchmark does not depend on the encoder it is compared with.
QByteArray publishPacket(int payloadSize)
{
    return TestSupport::FakeBroker::publishPacket(Topic, QByteArray(payloadSize, 'p'));
}

QByteArray packetStream(int payloadSize, int count)
{
    const QByteArray packet = publishPacket(payloadSize);
    QByteArray stream;
    stream.reserve(packet.size() * count);
    for (int i = 0; i < count; ++i)
        stream.append(packet);
    return stream;
}

void assembleFrames(benchmark::State &state, int payloadSize, int count)
{
    const QByteArray stream = packetStream(payloadSize, count);
    // The fake socket copies each chunk in and out again, as QTcpSocket does
    // (kernel to its read buffer, read buffer to the caller).
    auto *socket = new TestSupport::FakeSocket;
    Mqtt::Network network(socket, new TestSupport::FakeTimer, nullptr);

    qint64 frames = 0;
    qint64 payloadBytes = 0;
    QObject::connect(&network, &Mqtt::NetworkInterface::received, [&](const Mqtt::Frame &frame) {
        ++frames;
        payloadBytes += frame.data().size();
    });

    // The network layer hands over a bounded number of frames per turn of the
    // event loop and queues the rest, so the loop runs until all are in.
    qint64 expected = 0;
    for (auto _ : state) {
        for (int offset = 0; offset < stream.size(); offset += ChunkSize)
            socket->feedDevice()->feed(QByteArray::fromRawData(
                stream.constData() + offset, qMin(ChunkSize, stream.size() - offset)));
        expected += count;
        while (frames < expected && network.pendingInput() + socket->device()->bytesAvailable() > 0)
            QCoreApplication::processEvents();
    }

    if (frames != expected) {
        state.SkipWithError("frame count differs from packets sent");
        return;
    }
    benchmark::DoNotOptimize(payloadBytes);
    state.SetBytesProcessed(qint64(stream.size()) * state.iterations());
    state.SetItemsProcessed(expected);
    state.counters["packets/s"] = benchmark::Counter(double(expected), benchmark::Counter::kIsRate);
}

void BM_FrameAssembly_1MiB(benchmark::State &state)
{
    assembleFrames(state, LargePayload, LargePackets);
}

void BM_FrameAssembly_64B(benchmark::State &state)
{
    assembleFrames(state, SmallPayload, SmallPackets);
}

// The reference for "memory-copy speed": the same stream copied once, in the
// same chunks, into one reused packet-sized buffer: the least any receiver
// must do to get a packet's bytes out of the socket.
void memoryCopy(benchmark::State &state, int payloadSize, int count)
{
    const QByteArray stream = packetStream(payloadSize, count);
    const int packetSize = stream.size() / count;
    std::vector<char> target(size_t(packetSize) + ChunkSize);
    for (auto _ : state) {
        int fill = 0;
        for (int offset = 0; offset < stream.size(); offset += ChunkSize) {
            const int n = qMin(ChunkSize, stream.size() - offset);
            std::memcpy(target.data() + fill, stream.constData() + offset, size_t(n));
            fill += n;
            if (fill >= packetSize)
                fill = 0;
        }
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(qint64(stream.size()) * state.iterations());
}

void BM_MemoryCopy_1MiBStream(benchmark::State &state)
{
    memoryCopy(state, LargePayload, LargePackets);
}

// A QoS 1 PUBLISH as the client core builds and writes it: topic, packet
// identifier, payload, then header and remaining length onto the stream.
void encodePublish(benchmark::State &state, int payloadSize)
{
    const QByteArray payload(payloadSize, 'p');
    QByteArray output;
    output.reserve(payloadSize + 64);
    QBuffer buffer(&output);
    buffer.open(QIODevice::WriteOnly);
    qint64 written = 0;
    quint16 id = 1;

    for (auto _ : state) {
        buffer.seek(0);
        Mqtt::Frame frame(0x32);
        frame.writeString(Topic);
        frame.writeUint16(id++);
        frame.writeRaw(payload);
        QDataStream out(&buffer);
        frame.writeTo(out);
        written += buffer.pos();
    }
    state.SetBytesProcessed(written);
    state.SetItemsProcessed(state.iterations());
    state.counters["packets/s"]
        = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_PublishEncode_1MiB(benchmark::State &state)
{
    encodePublish(state, LargePayload);
}

void BM_PublishEncode_64B(benchmark::State &state)
{
    encodePublish(state, SmallPayload);
}

// An incoming QoS 0 PUBLISH frame taken apart into an Mqtt::Message, as the
// client core does before it emits received.
void BM_PublishDecode_64B(benchmark::State &state)
{
    const QByteArray packet = publishPacket(SmallPayload);
    // Skip the header byte and the one-octet remaining length.
    const QByteArray variable = packet.mid(2);
    for (auto _ : state) {
        Mqtt::Frame frame(0x30, variable);
        const QString topic = frame.readString();
        const Mqtt::Message message(0, topic, frame.data(), 0, false, false);
        benchmark::DoNotOptimize(message.payload().size());
    }
    state.SetItemsProcessed(state.iterations());
}

} // namespace

BENCHMARK(BM_FrameAssembly_1MiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MemoryCopy_1MiBStream)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FrameAssembly_64B)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PublishEncode_1MiB)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PublishEncode_64B);
BENCHMARK(BM_PublishDecode_64B);
