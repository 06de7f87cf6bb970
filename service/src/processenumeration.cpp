/*
 * Returns an empty hash, so a caller sees no process running.
 */
#include "processenumeration.h"

ProcessEnumeration::~ProcessEnumeration() = default;

QHash<int, QString> ProcessEnumeration::runningProcesses()
{
    return {};
}
