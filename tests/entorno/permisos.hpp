// Permission checks as an ordinary user meets them, for tests that run as root.
#pragma once

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

// Root passes every permission check. Without CAP_DAC_OVERRIDE and CAP_DAC_READ_SEARCH in its
// effective set it meets file modes as any user does: a directory without write permission takes
// no new file. For the calling thread and the threads it starts meanwhile, until the end of the
// scope; a user without them loses nothing.
class Sin_Saltar_Permisos {
public:
    Sin_Saltar_Permisos()
    {
        syscall(SYS_capget, &cabecera, antes);
        __user_cap_data_struct ahora[2] = {antes[0], antes[1]};
        ahora[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
        bajados = syscall(SYS_capset, &cabecera, ahora) == 0;
    }
    ~Sin_Saltar_Permisos() { syscall(SYS_capset, &cabecera, antes); }
    bool Bajados() const { return bajados; }

private:
    __user_cap_header_struct cabecera = {_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct antes[2] = {};
    bool bajados = false;
};
