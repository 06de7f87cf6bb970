#pragma once

// The administrator check of every program: root, or a member of the Unix
// group "ryxusers". Decides system-wide writes and privileged commands.
bool isAdminUser();
