/*
 * Returns false for every native event, so Qt handles it as usual.
 */
#include "mymsgeventfilter.h"

bool MyMSGEventFilter::nativeEventFilter(const QByteArray &eventType, void *message, qintptr *result)
{
    Q_UNUSED(eventType)
    Q_UNUSED(message)
    Q_UNUSED(result)
    return false;
}
