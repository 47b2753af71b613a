// Any file content as ~/.parlox.conf: loading never crashes, every loaded setting is within its
// limits, and saving then loading again gives back the same settings (nothing lost on the way).
#include <dirent.h>
#include <fcntl.h>
#include <glib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "configuracion.hpp"

// Drives the configuration loader and writer through real files. LLVMFuzzerInitialize must run
// first, since it makes the private directory and the two paths that every input reuses. Each
// input is written to `entrada` and loaded, its settings are checked and copied, then they are
// saved to `salida`, loaded from there and compared with the copy. A broken check ends in abort(),
// which the fuzzer reports as a crash.
static std::string directorio, entrada, salida;

static void Fallo(const char *que)
{
    fprintf(stderr, "fuzz_configuracion: %s\n", que);
    abort();
}

static void Comprobar(bool condicion, const char *que)
{
    if (!condicion)
        Fallo(que);
}

// An empty string passes, which is why the caller tests for an empty ip separately.
static bool Sin_Blancos(const char *p)
{
    for (; *p; p++)
        if (strchr(" \t\n\v\f\r", *p))
            return false;
    return true;
}

static void Comprobar_Limites(const Configuracion *c)
{
    Comprobar(c->usar_hostname == 0 || c->usar_hostname == 1, "usar_hostname fuera de 0/1");
    Comprobar(c->timeout_in >= 0 && c->timeout_in <= TIMEOUT_MAXIMO, "timeout_in fuera de rango");
    Comprobar(c->timeout_out >= 0 && c->timeout_out <= TIMEOUT_MAXIMO, "timeout_out fuera de rango");
    Comprobar(strlen(c->nombre) <= (size_t)MAX_LONG_NOMBRE, "nombre de mas de 99 bytes");
    Comprobar(!strchr(c->nombre, '"') && !strchr(c->nombre, '\n'), "nombre que no se puede guardar");
    Comprobar(strlen(c->llave) == (size_t)LONG_LLAVE, "llave de otra longitud");
    // Bytes from 0x80 up fail whether char is signed (negative, below 0x20) or unsigned (above
    // 0x7E).
    for (const char *p = c->llave; *p; p++)
        Comprobar(*p >= 0x20 && *p <= 0x7E && *p != '"', "llave no imprimible");
    // Has to come before the loop, which trusts this count as an array index.
    Comprobar(c->agenda.num_contactos >= 0 && c->agenda.num_contactos <= MAX_CONTACTOS, "agenda desbordada");
    for (int i = 0; i < c->agenda.num_contactos; i++) {
        const Contacto *k = &c->agenda.contactos[i];
        // strnlen gives the full field size when there is no zero byte, so a strict "less than"
        // proves termination. The strchr and Sin_Blancos calls below rely on it.
        Comprobar(strnlen(k->nombre, TAM_CAMPO_CONTACTO) < (size_t)TAM_CAMPO_CONTACTO, "contacto sin terminar");
        Comprobar(strnlen(k->ip, TAM_CAMPO_CONTACTO) < (size_t)TAM_CAMPO_CONTACTO, "ip sin terminar");
        Comprobar(!strchr(k->nombre, '"') && !strchr(k->nombre, '\n'), "contacto que no se puede guardar");
        Comprobar(k->ip[0] != '\0' && Sin_Blancos(k->ip), "ip vacia o con blancos");
    }
}

// The settings that the file carries; `nombre` only counts while it is the nick in use.
static bool Iguales(const Configuracion *a, const Configuracion *b)
{
    // Equal contact counts are settled here, so the loop below can index both lists by a's count.
    if (a->usar_hostname != b->usar_hostname || a->timeout_in != b->timeout_in ||
        a->timeout_out != b->timeout_out || strcmp(a->llave, b->llave) != 0 ||
        a->agenda.num_contactos != b->agenda.num_contactos)
        return false;
    if (a->usar_hostname == 0 && strcmp(a->nombre, b->nombre) != 0)
        return false;
    for (int i = 0; i < a->agenda.num_contactos; i++)
        if (strcmp(a->agenda.contactos[i].nombre, b->agenda.contactos[i].nombre) != 0 ||
            strcmp(a->agenda.contactos[i].ip, b->agenda.contactos[i].ip) != 0)
            return false;
    return true;
}

// Skips names that begin with a dot, "." and ".." among them. A directory that cannot be opened
// counts as 0, which fails the caller's check.
static int Ficheros_En_Directorio()
{
    DIR *d = opendir(directorio.c_str());
    int n = 0;
    for (dirent *e; d && (e = readdir(d));)
        n += e->d_name[0] != '.';
    if (d)
        closedir(d);
    return n;
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // tmpfs when there is one: every input writes and syncs two files.
    const char *base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : g_get_tmp_dir();
    char *plantilla = g_build_filename(base, "parlox-fuzz-XXXXXX", NULL);
    if (g_mkdtemp(plantilla) == NULL)
        Fallo("no se pudo crear el directorio temporal");
    directorio = plantilla;
    g_free(plantilla);
    entrada = directorio + "/entrada";
    salida = directorio + "/salida";
    // The loader and the writer print a line or two per input.
    int nulo = open("/dev/null", O_WRONLY);
    dup2(nulo, 1);
    close(nulo);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *datos, size_t largo)
{
    FILE *f = fopen(entrada.c_str(), "wb");
    if (f == NULL || fwrite(datos, 1, largo, f) != largo || fclose(f) != 0)
        Fallo("no se pudo escribir la entrada");

    Carga_Configuracion(entrada.c_str());
    Comprobar_Limites(Get_Config());
    static Configuracion leida;
    // Copied by value before the second load, so that the comparison does not depend on what
    // Get_Config() points to afterwards.
    leida = *Get_Config();

    Guarda_Configuracion(salida.c_str());
    // The two are `entrada` and `salida`: a leftover temporary file would make 3, a save that
    // wrote nothing 1.
    Comprobar(Ficheros_En_Directorio() == 2, "el guardado deja ficheros de mas o no escribe");
    Carga_Configuracion(salida.c_str());
    Comprobar(Iguales(&leida, Get_Config()), "guardar y volver a cargar cambia la configuracion");
    // Left in place, this file would let a later save that writes nothing still count 2.
    unlink(salida.c_str());
    return 0;
}
