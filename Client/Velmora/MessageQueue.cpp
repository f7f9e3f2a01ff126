/*
 * A FIFO of byte messages bounded both by count and by total bytes. Push refuses the newest
 * message when full, and keeps refusing until the queue has drained, so order is kept. Refusals
 * are counted and reported as rate-limited warnings. Pop, TakeAll and the destructor report any
 * refusals still unreported.
 */
#include "MessageQueue.h"

#include <QDebug>

#include <utility>

MessageQueue::MessageQueue(const QString &name, int maxMessages, qint64 maxBytes)
    : name_(name)
    , maxMessages_(maxMessages)
    , maxBytes_(maxBytes)
{
}

MessageQueue::~MessageQueue()
{
    if (unreported_ > 0)
        ReportRefusals();
    if (!messages_.empty())
        qWarning().noquote() << QStringLiteral("MessageQueue %1 closed with %2 messages unsent")
                                    .arg(name_)
                                    .arg(messages_.size());
}

bool MessageQueue::Push(const QByteArray &message)
{
    // Once full, the queue refuses until it has drained: a later message that
    // would fit must not slip in behind a refused one.
    if ((refusing_ && !messages_.empty()) || Size() >= maxMessages_
        || bytes_ + message.size() > maxBytes_) {
        refusing_ = true;
        ++refused_;
        ++unreported_;
        // The first refusal is reported at once because lastReport_ is not yet started; later ones
        // at most once per interval, with the rest added up in unreported_.
        if (!lastReport_.isValid() || lastReport_.elapsed() >= kRefusalReportIntervalMs)
            ReportRefusals();
        return false;
    }
    refusing_ = false;
    messages_.push_back(message);
    bytes_ += message.size();
    return true;
}

const QByteArray &MessageQueue::Front() const
{
    return messages_.front();
}

QByteArray MessageQueue::Pop()
{
    // Front and Pop need a non-empty queue; bytes_ stays the sum of the held messages' sizes.
    QByteArray message = std::move(messages_.front());
    messages_.pop_front();
    bytes_ -= message.size();
    // A run of refusals ends once the queue has drained: say how many there were.
    if (messages_.empty() && unreported_ > 0)
        ReportRefusals();
    return message;
}

std::deque<QByteArray> MessageQueue::TakeAll()
{
    std::deque<QByteArray> taken;
    // The queue is empty afterwards, so the refusing_ latch no longer blocks the next Push.
    taken.swap(messages_);
    bytes_ = 0;
    if (unreported_ > 0)
        ReportRefusals();
    return taken;
}

void MessageQueue::Clear()
{
    messages_.clear();
    bytes_ = 0;
}

// Messages already held are kept; a lower bound only makes Push refuse until the queue is back
// under it.
void MessageQueue::SetBounds(int maxMessages, qint64 maxBytes)
{
    maxMessages_ = maxMessages;
    maxBytes_ = maxBytes;
}

void MessageQueue::ReportRefusals()
{
    qWarning().noquote()
        << QStringLiteral(
               "MessageQueue %1 full: refused %2 newest messages (%3 in all; bound %4 messages, "
               "%5 bytes)")
               .arg(name_)
               .arg(unreported_)
               .arg(refused_)
               .arg(maxMessages_)
               .arg(maxBytes_);
    unreported_ = 0;
    lastReport_.start();
}
