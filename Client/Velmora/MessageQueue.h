#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QString>

#include <deque>

// A first-in first-out queue of messages bounded both in messages and in
// bytes. When a message would cross either bound the NEWEST one is refused,
// and so is every later one until the queue has drained empty: what gets
// through is an unbroken prefix of what was offered, in order, then one gap
// per overflow, never scattered holes. The caller learns of a refusal at the
// moment it offers the message (Push returns false). Refusals are counted and logged without
// flooding the log: the first one at once, then one line with the count at
// most every kRefusalReportIntervalMs, and one when the queue runs empty.
// Not thread-safe: one thread at a time, or a lock held by the caller.
class MessageQueue
{
public:
    static constexpr int kDefaultMaxMessages = 10000;
    static constexpr qint64 kDefaultMaxBytes = 16 * 1024 * 1024;
    static constexpr qint64 kRefusalReportIntervalMs = 5000;

    explicit MessageQueue(const QString &name, int maxMessages = kDefaultMaxMessages,
                          qint64 maxBytes = kDefaultMaxBytes);
    ~MessageQueue();

    // False when the message is refused; the queue is then unchanged.
    bool Push(const QByteArray &message);
    // Front and Pop only on a queue that is not empty.
    const QByteArray &Front() const;
    QByteArray Pop();
    // Takes every message at once, oldest first.
    std::deque<QByteArray> TakeAll();
    void Clear();

    // The waiting messages, oldest first.
    const std::deque<QByteArray> &Messages() const { return messages_; }
    bool IsEmpty() const { return messages_.empty(); }
    int Size() const { return static_cast<int>(messages_.size()); }
    qint64 Bytes() const { return bytes_; }
    // Messages refused since construction.
    quint64 Refused() const { return refused_; }

    int MaxMessages() const { return maxMessages_; }
    qint64 MaxBytes() const { return maxBytes_; }
    // Takes effect for the next Push; messages already queued stay.
    void SetBounds(int maxMessages, qint64 maxBytes);

private:
    void ReportRefusals();

    QString name_;
    int maxMessages_;
    qint64 maxBytes_;
    std::deque<QByteArray> messages_;
    qint64 bytes_ = 0;
    quint64 refused_ = 0;
    bool refusing_ = false;
    // Refused since the last report line.
    quint64 unreported_ = 0;
    QElapsedTimer lastReport_;
};
