// Prints the administrator check of the identity it runs under, for
// tst_adminuser, which starts it as other users.

#include <core/util/adminuser.h>

#include <cstdio>

int main()
{
    std::fputs(isAdminUser() ? "1" : "0", stdout);
    return 0;
}
