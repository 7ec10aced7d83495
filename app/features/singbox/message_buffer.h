#pragma once

#include <QByteArray>
#include <QByteArrayView>

#include <functional>
#include <optional>

namespace nimbra {

// Cuts the command channel's byte stream into frames: a 4-byte signed big-endian length,
// then that many bytes. A frame may arrive over any number of reads and a read may carry
// several frames. The work stays linear in the bytes received: consumed bytes are only
// dropped once they make up half of the buffer.
class MessageBuffer {
public:
    // A length beyond this (or below zero) is a protocol error, not an allocation.
    static constexpr qint64 kMaxFrameBytes = 16LL * 1024 * 1024;

    // Appends the bytes and hands every complete payload to `emit`, in order. Throws
    // nimbra::Error on an impossible length; the buffer is then unusable until clear().
    void addData(QByteArrayView bytes, const std::function<void(QByteArray payload)> &emit);
    void clear();
    qsizetype buffered() const { return buffer_.size() - consumed_; }

private:
    QByteArray buffer_;
    qsizetype consumed_ = 0;
    std::optional<qint64> awaited_;
};

}  // namespace nimbra
