/*
 * Reassembles length-prefixed frames. awaited_ holds the length of a frame whose header is read
 * but whose body is incomplete, and consumed_ marks how much of buffer_ has been handed out, so
 * each header is parsed once even when its body spans many reads.
 */
#include "features/singbox/message_buffer.h"

#include "domain/error.h"

#include <QtEndian>

namespace nimbra {

void MessageBuffer::addData(QByteArrayView bytes, const std::function<void(QByteArray payload)> &emit) {
    buffer_.append(bytes.data(), bytes.size());
    for (;;) {
        const qsizetype available = buffer_.size() - consumed_;
        if (!awaited_) {
            if (available < 4) break;
            const qint32 length = qFromBigEndian<qint32>(buffer_.constData() + consumed_);
            if (length < 0 || length > kMaxFrameBytes) {
                throw Error(QStringLiteral("Invalid frame length %1 on the command channel").arg(length),
                            ErrorCode::commandChannelProtocol);
            }
            awaited_ = length;
            consumed_ += 4;
            continue;
        }
        // For the bytes 00 00 00 03 a b, the header sets awaited_ to 3 and the loop waits for the
        // missing byte; a later c completes the frame and emits abc. A zero length emits an empty
        // payload at once.
        if (available < *awaited_) break;
        QByteArray payload = buffer_.mid(consumed_, static_cast<qsizetype>(*awaited_));
        consumed_ += static_cast<qsizetype>(*awaited_);
        awaited_.reset();
        emit(std::move(payload));  // last: the receiver may clear this buffer
    }
    if (consumed_ == buffer_.size()) {
        buffer_.clear();
        consumed_ = 0;
    } else if (consumed_ > buffer_.size() / 2) {
        buffer_.remove(0, consumed_);
        consumed_ = 0;
    }
}

void MessageBuffer::clear() {
    buffer_.clear();
    consumed_ = 0;
    awaited_.reset();
}

}  // namespace nimbra
