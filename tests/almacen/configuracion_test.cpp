// Configuration file: the writer's exact lines, the loader's reading rules, and saves that fail
// without touching the previous file.
#include "configuracion.hpp"

#include "entorno.hpp"
#include "permisos.hpp"

#include <fcntl.h>
#include <glib.h>
#include <glib/gstdio.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

using Contactos = std::vector<std::pair<std::string, std::string>>;

// What the record should hold after a load; the defaults are those of a load over a record
// whose custom nick was "previo".
struct Esperado {
    // A test case names just the fields its file changes and the rest keep these values. This one
    // stays at 1 until a NOMBRE line with both quotes is read.
    int usar_hostname = 1;
    // The loader gives the nick no default: without a NOMBRE line the one already in the record
    // stays.
    const char *nombre = "previo";
    Contactos contactos = {};
    int timeout_in = TIMEOUT_POR_DEFECTO;
    int timeout_out = TIMEOUT_POR_DEFECTO;
    // The text fields are borrowed pointers, so a string built at run time has to outlive the
    // Esperado that points to it.
    const char *llave = LLAVE_HANDSHAKE;
    int descubrir = 1;
    int unirse = 1;
    // 0 is the default that goes with LLAVE_HANDSHAKE. A file with its own valid key and no
    // CIFRADO line loads as 1, so those cases must say so.
    int cifrado = 0;
    int historial = 1;
    const char *descargas = "";
    int aceptar_archivos = 1;
};

// Sorted because a directory is read in no fixed order. GLib leaves out "." and ".." but gives
// hidden names, so a leftover dot file shows. A directory that can't be opened gives an empty
// list, the same as an empty one.
std::vector<std::string> Entradas(const std::string &ruta)
{
    std::vector<std::string> nombres;
    GDir *dir = g_dir_open(ruta.c_str(), 0, NULL);
    if (dir == NULL)
        return nombres;
    while (const gchar *nombre = g_dir_read_name(dir))
        nombres.push_back(nombre);
    g_dir_close(dir);
    std::sort(nombres.begin(), nombres.end());
    return nombres;
}

Contactos Contactos_Del_Registro()
{
    Contactos contactos;
    char nombre[TAM_CAMPO_CONTACTO];
    char ip[TAM_CAMPO_CONTACTO];
    for (int i = 0; Get_Contacto(&Get_Config()->agenda, i, nombre, ip); i++)
        contactos.emplace_back(nombre, ip);
    return contactos;
}

// Writes the fields of the shared record directly, not through functions such as
// Poner_Carpeta_Descargas that may refuse a value. The record outlives each test, so every field a
// test compares has to be set here.
void Poner_Registro(const Esperado &valores)
{
    Configuracion *config = Get_Config();
    config->usar_hostname = valores.usar_hostname;
    g_strlcpy(config->nombre, valores.nombre, sizeof config->nombre);
    // Emptied first, or contacts from the previous case would stay in front of the new ones.
    Crear_Agenda(&config->agenda);
    for (const auto &[nombre, ip] : valores.contactos)
        Anhadir_Contacto(&config->agenda, nombre.c_str(), ip.c_str());
    config->timeout_in = valores.timeout_in;
    config->timeout_out = valores.timeout_out;
    g_strlcpy(config->llave, valores.llave, sizeof config->llave);
    config->descubrir = valores.descubrir;
    config->unirse = valores.unirse;
    config->cifrado = valores.cifrado;
    // Esperado has no field for this one. It goes back to 0 each time, so that a value left by an
    // earlier load can't reach the next save.
    config->cifrado_en_fichero = 0;
    config->historial = valores.historial;
    g_strlcpy(config->descargas, valores.descargas, sizeof config->descargas);
    config->aceptar_archivos = valores.aceptar_archivos;
}

// Values no load would produce, so every default the loader sets shows.
void Ensuciar_Registro()
{
    // The nick is the exception: it is "previo", the value Esperado expects to survive a load. The
    // two timeouts differ from each other, so mixing them up would show as well.
    Poner_Registro({.usar_hostname = 0,
                    .nombre = "previo",
                    .contactos = {{"viejo", "10.9.9.9"}},
                    .timeout_in = 1,
                    .timeout_out = 2,
                    .llave = "xxxxxxxxxxxx",
                    .descubrir = 0,
                    .unirse = 0,
                    .cifrado = 1,
                    .historial = 0,
                    .descargas = "/sucia",
                    .aceptar_archivos = 0});
}

// Uses EXPECT throughout, so one run reports each field that differs. Contacts are compared as a
// list, where order and repeated entries count.
void Comprobar_Registro(const Esperado &esperado)
{
    Configuracion *config = Get_Config();
    EXPECT_EQ(esperado.usar_hostname, config->usar_hostname);
    EXPECT_STREQ(esperado.nombre, config->nombre);
    EXPECT_EQ(esperado.contactos, Contactos_Del_Registro());
    EXPECT_EQ(esperado.timeout_in, config->timeout_in);
    EXPECT_EQ(esperado.timeout_out, config->timeout_out);
    EXPECT_STREQ(esperado.llave, config->llave);
    EXPECT_EQ(esperado.descubrir, config->descubrir);
    EXPECT_EQ(esperado.unirse, config->unirse);
    EXPECT_EQ(esperado.cifrado, config->cifrado);
    EXPECT_EQ(esperado.historial, config->historial);
    EXPECT_STREQ(esperado.descargas, config->descargas);
    EXPECT_EQ(esperado.aceptar_archivos, config->aceptar_archivos);
}

std::string Repetir(const char *trozo, int veces)
{
    std::string texto;
    for (int i = 0; i < veces; i++)
        texto += trozo;
    return texto;
}

// Whether a new file can be made in `dir` right now (the file is removed again).
bool Admite_Ficheros(const std::string &dir)
{
    std::string prueba = dir + "/prueba-escritura";
    // O_EXCL makes the call fail if the name is already there, so a success means the directory
    // really took a new entry. The answer depends on the privileges of the process at that moment
    // as well as on the directory's mode.
    int fd = open(prueba.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd < 0)
        return false;
    close(fd);
    unlink(prueba.c_str());
    return true;
}

// A fresh directory per test, also the working directory, so nothing can land anywhere else.
class Configuracion_Fichero : public ::testing::Test {
protected:
    void SetUp() override
    {
        // GLib hands over an allocated string, so it is copied into the member and freed. The old
        // directory has to be noted before chdir, as TearDown goes back to it.
        gchar *actual = g_get_current_dir();
        anterior = actual;
        g_free(actual);
        ASSERT_EQ(0, chdir(dir.c_str()));
    }
    // Runs before the fixture's members are destroyed, so the process has left the temporary
    // directory by the time `temporal` goes away.
    void TearDown() override { EXPECT_EQ(0, chdir(anterior.c_str())); }

    // Loads `contenido` as the file over a record full of other values; returns what was printed.
    std::string Cargar(const std::string &contenido)
    {
        Escribir_Fichero(fichero, contenido);
        Ensuciar_Registro();
        return Cargar_Fichero();
    }

    // Loads the file as it stands and does not touch the record first. After a save, callers run
    // Ensuciar_Registro before this, or the values still in memory would pass for loaded ones.
    std::string Cargar_Fichero()
    {
        Captura_Salida captura;
        Carga_Configuracion(fichero.c_str());
        return captura.Texto();
    }

    // Saves the record as it is and returns the messages printed. The path is a parameter because
    // some tests save through links or to places that can't be written.
    std::string Guardar(const std::string &ruta)
    {
        Captura_Salida captura;
        Guarda_Configuracion(ruta.c_str());
        return captura.Texto();
    }

    // Has to be declared before `dir` and `fichero`: members are initialised in order of
    // declaration, and both take their value from it.
    Directorio_Temporal temporal;
    const std::string dir = temporal.Ruta();
    const std::string fichero = temporal.Fichero(".parlox.conf");
    std::string anterior;
};

// A file nobody changed in the program comes out of a load and a save byte for byte as it went in,
// whichever way "Solo conexiones cifradas" stands against the key's own default.
TEST_F(Configuracion_Fichero, SinTocarSeGuardaByteAByte)
{
    const std::string base = "TIMEOUT_IN 200\nTIMEOUT_OUT 200\n";
    const std::string propia = base + "LLAVE \"mi llave 123\"\n";
    // A file with its own key and no CIFRADO line must not gain one, although it loads as 1. A
    // file that states the value its key would give anyway, such as CIFRADO 0 with the default
    // key, must not lose it. So the value alone can't decide whether the line is written.
    const std::string casos[] = {
        base,
        base + "CIFRADO 1\n",
        base + "CIFRADO 0\n",
        propia,
        propia + "CIFRADO 0\n",
        propia + "CIFRADO 1\n",  // written by a build whose switch was off by default
        base + "DESCARGAS \"/home/ana/Bajadas\"\n",
        base + "ARCHIVOS 0\n",
        propia + "CIFRADO 0\nDESCARGAS \"/srv/comun \"x\"\"\nARCHIVOS 0\n",
    };
    for (const std::string &contenido : casos) {
        SCOPED_TRACE(contenido);
        // Cargar fills the record with other values before it reads, so what is saved next comes
        // from this file and not from the previous case.
        Cargar(contenido);
        Guardar(fichero);
        EXPECT_EQ(contenido, Leer_Fichero(fichero));
    }
}

TEST_F(Configuracion_Fichero, LoGuardadoSeCargaIgual)
{
    // The slash and TAM_CARPETA_DESCARGAS - 2 letters make TAM_CARPETA_DESCARGAS - 1 bytes, which
    // with the terminator fill the field exactly.
    const std::string carpeta_mas_larga = "/" + std::string(TAM_CARPETA_DESCARGAS - 2, 'd');
    // Cases with their own key and cifrado at 0 need the writer to add CIFRADO 0, or the load
    // would turn it on. The key with symbols leaves out the double quote. Contacts that share an
    // address, or are fully equal, must come back separately and in order.
    const Esperado casos[] = {
        {.usar_hostname = 1,
         .nombre = "Pepe",
         .contactos = {{"Ana", "192.168.1.20"}, {"Luis", "192.168.1.31"}}},
        {.usar_hostname = 0, .nombre = "Pepe", .timeout_in = 0, .timeout_out = TIMEOUT_MAXIMO},
        {.usar_hostname = 0,
         .nombre = "Ñoño ☺",
         .contactos = {{"Ana María", "10.0.0.1"}, {"Ana", "10.0.0.1"}, {"Ana", "10.0.0.1"}},
         .timeout_in = 1,
         .timeout_out = 9999,
         .llave = "mi llave 123"},
        {.usar_hostname = 0, .nombre = "", .llave = " ~!#$%&'()*+"},  // both ends of printable ASCII
        {.usar_hostname = 0, .nombre = "Pepe", .llave = "mi llave 123", .descubrir = 0},
        {.usar_hostname = 0, .nombre = "Pepe", .unirse = 0},
        {.usar_hostname = 0, .nombre = "Pepe", .descubrir = 0, .unirse = 0},
        {.usar_hostname = 0, .nombre = "Pepe", .cifrado = 1},
        {.usar_hostname = 0, .nombre = "Pepe", .historial = 0},
        {.usar_hostname = 0, .nombre = "Pepe", .descargas = "/home/pepe/Bajadas"},
        {.usar_hostname = 0, .nombre = "Pepe", .descargas = "/con \"comillas\" dentro"},
        {.usar_hostname = 0, .nombre = "Pepe", .descargas = carpeta_mas_larga.c_str(), .aceptar_archivos = 0},
        {.usar_hostname = 1, .nombre = "Pepe", .aceptar_archivos = 0},
        // the longest contact line the writer can produce
        {.usar_hostname = 1,
         .nombre = "Pepe",
         .contactos = {{std::string(254, 'n'), std::string(254, '9')}, {"Ana", "10.0.0.1"}}},
    };
    // With 254 bytes in each field a contact line takes 521 bytes: 10 up to the opening quote,
    // 254, a quote and a blank, 254 and the newline. The "Ana" contact after it shows that reading
    // goes on properly at the next line.
    for (const Esperado &caso : casos) {
        SCOPED_TRACE(caso.nombre);
        Poner_Registro(caso);
        Guardar(fichero);
        // Between save and load the record gets other values, so a field the writer left out can't
        // pass by still being in memory.
        Ensuciar_Registro();
        Cargar_Fichero();
        Esperado leido = caso;
        if (caso.usar_hostname)
            leido.nombre = "previo";  // not written in host-name mode, so the load leaves it alone
        Comprobar_Registro(leido);
    }
}

TEST_F(Configuracion_Fichero, ElEscritorPoneExactamenteEstasLineas)
{
    // Cases in host-name mode skip the first line by moving the pointer on by its length. That sum
    // is done before a std::string is appended, so it moves within the literal.
    const char *cinco_lineas = "NOMBRE \"Pepe\"\n"
                               "CONTACTO \"Ana\" 192.168.1.20\n"
                               "CONTACTO \"Luis\" 192.168.1.31\n"
                               "TIMEOUT_IN 200\n"
                               "TIMEOUT_OUT 200\n";
    struct Caso {
        const char *que;
        int usar_hostname;
        const char *llave;
        std::string fichero;
        // The cases fill these by position, so a new field belongs at the end. Their lines are
        // written only for a value other than the default, in the order LLAVE, DESCUBRIR, UNIRSE,
        // HISTORIAL, CIFRADO, DESCARGAS, ARCHIVOS, while both timeouts are there in each case.
        int descubrir = 1;
        int unirse = 1;
        // The default to compare with depends on the key. With its own key, 1 writes nothing and 0
        // writes CIFRADO 0; with LLAVE_HANDSHAKE, 0 writes nothing and 1 writes CIFRADO 1.
        int cifrado = 0;
        int historial = 1;
        const char *descargas = "";
        int aceptar_archivos = 1;
    } casos[] = {
        {"nick propio", 0, LLAVE_HANDSHAKE, cinco_lineas},
        {"nombre de la maquina: el nick no se guarda", 1, LLAVE_HANDSHAKE, cinco_lineas + strlen("NOMBRE \"Pepe\"\n")},
        {"llave propia: una linea mas al final", 1, "mi llave 123",
         cinco_lineas + strlen("NOMBRE \"Pepe\"\n") + std::string("LLAVE \"mi llave 123\"\n"), 1, 1, 1},
        {"llave propia con cifrado apagado: su linea al final", 1, "mi llave 123",
         cinco_lineas + strlen("NOMBRE \"Pepe\"\n") + std::string("LLAVE \"mi llave 123\"\nCIFRADO 0\n")},
        {"descubrimiento apagado: su linea al final", 0, "mi llave 123",
         cinco_lineas + std::string("LLAVE \"mi llave 123\"\nDESCUBRIR 0\n"), 0, 1, 1},
        {"unirse apagado: su linea al final", 0, LLAVE_HANDSHAKE, cinco_lineas + std::string("UNIRSE 0\n"), 1, 0},
        {"todo apagado", 0, "mi llave 123",
         cinco_lineas + std::string("LLAVE \"mi llave 123\"\nDESCUBRIR 0\nUNIRSE 0\nCIFRADO 0\n"), 0, 0},
        {"solo cifradas: su linea al final", 0, LLAVE_HANDSHAKE, cinco_lineas + std::string("CIFRADO 1\n"), 1, 1, 1},
        {"todo lo nuevo fuera de su valor de fabrica", 0, "mi llave 123",
         cinco_lineas + std::string("LLAVE \"mi llave 123\"\nDESCUBRIR 0\nUNIRSE 0\nCIFRADO 0\n"), 0, 0, 0},
        {"historial apagado: su linea tras las de la red", 0, LLAVE_HANDSHAKE,
         cinco_lineas + std::string("UNIRSE 0\nHISTORIAL 0\nCIFRADO 1\n"), 1, 0, 1, 0},
        {"carpeta de descargas propia: su linea tras las de la red", 0, LLAVE_HANDSHAKE,
         cinco_lineas + std::string("CIFRADO 1\nDESCARGAS \"/home/pepe/Bajadas\"\n"), 1, 1, 1, 1,
         "/home/pepe/Bajadas"},
        {"archivos de nadie: su linea al final", 0, LLAVE_HANDSHAKE,
         cinco_lineas + std::string("HISTORIAL 0\nDESCARGAS \"/d\"\nARCHIVOS 0\n"), 1, 1, 0, 0, "/d", 0},
        {"archivos de nadie con la carpeta por defecto", 0, LLAVE_HANDSHAKE,
         cinco_lineas + std::string("ARCHIVOS 0\n"), 1, 1, 0, 1, "", 0},
    };
    for (const Caso &caso : casos) {
        SCOPED_TRACE(caso.que);
        Poner_Registro({.usar_hostname = caso.usar_hostname,
                        .nombre = "Pepe",
                        .contactos = {{"Ana", "192.168.1.20"}, {"Luis", "192.168.1.31"}},
                        .llave = caso.llave,
                        .descubrir = caso.descubrir,
                        .unirse = caso.unirse,
                        .cifrado = caso.cifrado,
                        .historial = caso.historial,
                        .descargas = caso.descargas,
                        .aceptar_archivos = caso.aceptar_archivos});
        // The whole output is compared, so a failure message after the first line would break the
        // match too.
        EXPECT_EQ("Guardando configuracion en \"" + fichero + "\"\n", Guardar(fichero));
        EXPECT_EQ(caso.fichero, Leer_Fichero(fichero));
    }
}

TEST_F(Configuracion_Fichero, GuardarReemplazaElFicheroSinDejarTemporales)
{
    // Much longer than the text that replaces it, so any old bytes left after the new end would
    // show in the comparison.
    Escribir_Fichero(fichero, std::string(5000, 'v'));
    // The mode belongs to the file being replaced, so a save that puts a new file in its place has
    // to carry it over.
    ASSERT_EQ(0, chmod(fichero.c_str(), 0640));
    Poner_Registro({});
    Guardar(fichero);
    EXPECT_EQ("TIMEOUT_IN 200\nTIMEOUT_OUT 200\n", Leer_Fichero(fichero));
    // The listing includes hidden names, so a temporary file left under any name in this directory
    // would appear.
    EXPECT_EQ(std::vector<std::string>{".parlox.conf"}, Entradas(dir));
    struct stat datos;
    ASSERT_EQ(0, stat(fichero.c_str(), &datos));
    EXPECT_EQ(0640u, datos.st_mode & 07777);
}

TEST_F(Configuracion_Fichero, ReglasDeLectura)
{
    struct Caso {
        const char *que;
        std::string contenido;
        Esperado esperado;
        // Whether the load must print that it ignored a key. Each case checks the message both
        // ways: it has to appear when this is true and be absent when it is false.
        bool llave_ignorada = false;
        bool carpeta_ignorada = false;
    };
    // This string and the next are named variables because the cases keep only their c_str()
    // pointers, and a temporary would be gone before the loop reads them.
    const std::string noventa_y_nueve(MAX_LONG_NOMBRE, 'p');
    // Whole letters only: 49 of two bytes make 98, and a 50th would end at byte 100, over the
    // limit of 99.
    const std::string cuarenta_y_nueve_enhes = Repetir("\xc3\xb1", 49);
    // A key needs exactly 12 printable ASCII bytes; "abcdefghij" with an "ñ" is 12 bytes long and
    // is still refused. 4294967496 is 2^32 + 200, which cut to 32 bits would give 200, so the
    // range has to be checked on the full number. After 521 letters the next piece read starts
    // exactly at TIMEOUT_IN, which is why it counts as a line. CIFRADO 0 holds whether it comes
    // before or after LLAVE.
    const Caso casos[] = {
        {"vacio", "", {}},
        {"blancos antes de NOMBRE y CONTACTO cuentan",
         "  NOMBRE \"Pepe\"\n\tCONTACTO \"Ana\" 10.0.0.1\n",
         {.usar_hostname = 0, .nombre = "Pepe", .contactos = {{"Ana", "10.0.0.1"}}}},
        {"blancos antes de TIMEOUT_IN y TIMEOUT_OUT no", " TIMEOUT_IN 300\n\tTIMEOUT_OUT 400\n", {}},
        {"cola tras el numero", "TIMEOUT_IN 300ms\nTIMEOUT_OUT 5 segundos\n", {.timeout_in = 300, .timeout_out = 5}},
        {"signo y blancos", "TIMEOUT_IN +250\nTIMEOUT_OUT\t\t42\n", {.timeout_in = 250, .timeout_out = 42}},
        {"sin blanco tras la clave", "TIMEOUT_IN5\nTIMEOUT_OUT7\n", {}},
        {"palabra en vez de numero", "TIMEOUT_IN mucho\nTIMEOUT_OUT\nTIMEOUT_IN - 5\n", {}},
        {"fuera de rango", "TIMEOUT_IN -5\nTIMEOUT_OUT 10001\n", {.timeout_in = 0, .timeout_out = TIMEOUT_MAXIMO}},
        {"en el limite", "TIMEOUT_IN 0\nTIMEOUT_OUT 10000\n", {.timeout_in = 0, .timeout_out = TIMEOUT_MAXIMO}},
        {"enormes", "TIMEOUT_IN 99999999999999999999999\nTIMEOUT_OUT -99999999999999999999999\n",
         {.timeout_in = TIMEOUT_MAXIMO, .timeout_out = 0}},
        {"2^32 + 200 no da 200", "TIMEOUT_IN 4294967496\n", {.timeout_in = TIMEOUT_MAXIMO}},
        {"claves en minusculas", "nombre \"Pepe\"\ncontacto \"Ana\" 10.0.0.1\ntimeout_in 5\nllave \"abcdefghijkl\"\n", {}},
        {"clave desconocida", "COLOR rojo\n", {}},
        {"lineas en blanco", "\n\n   \nNOMBRE \"Pepe\"\n\nTIMEOUT_IN 7\n\n",
         {.usar_hostname = 0, .nombre = "Pepe", .timeout_in = 7}},
        {"sin salto de linea al final", "TIMEOUT_OUT 9", {.timeout_out = 9}},
        {"gana el ultimo", "NOMBRE \"A\"\nNOMBRE \"B\"\nTIMEOUT_IN 1\nTIMEOUT_IN 2\n",
         {.usar_hostname = 0, .nombre = "B", .timeout_in = 2}},
        {"nick vacio", "NOMBRE \"\"\n", {.usar_hostname = 0, .nombre = ""}},
        {"nick con blancos", "NOMBRE \"Pepe el de la 3\" sobra\n", {.usar_hostname = 0, .nombre = "Pepe el de la 3"}},
        {"sin comillas de cierre",
         "NOMBRE \"Pepe\nCONTACTO \"Ana 10.0.0.1\nNOMBRE Pepe\nCONTACTO Ana 10.0.0.1\n", {}},
        {"contacto sin direccion", "CONTACTO \"Ana\"\nCONTACTO \"Luis\"   \n", {}},
        {"direccion con blanco: la primera palabra",
         "CONTACTO \"Ana\" 192.168.1.20 casa\nCONTACTO \"Luis\"192.168.1.31\n",
         {.contactos = {{"Ana", "192.168.1.20"}, {"Luis", "192.168.1.31"}}}},
        {"contactos en orden, repetidos incluidos",
         "CONTACTO \"B\" 2\nCONTACTO \"A\" 1\nCONTACTO \"B\" 2\n",
         {.contactos = {{"B", "2"}, {"A", "1"}, {"B", "2"}}}},
        {"nick propio cortado a 99 bytes", "NOMBRE \"" + std::string(120, 'p') + "\"\n",
         {.usar_hostname = 0, .nombre = noventa_y_nueve.c_str()}},
        {"nick propio de letras de 2 bytes: 49 letras, no 99 bytes", "NOMBRE \"" + Repetir("\xc3\xb1", 60) + "\"\n",
         {.usar_hostname = 0, .nombre = cuarenta_y_nueve_enhes.c_str()}},
        {"linea larga en trozos: el primero sin cierre",
         "CONTACTO \"" + std::string(600, 'x') + "\" 10.0.0.1\nCONTACTO \"Ana\" 10.0.0.2\n",
         {.contactos = {{"Ana", "10.0.0.2"}}}},
        {"linea larga en trozos: el segundo se lee como linea", std::string(521, 'a') + "TIMEOUT_IN 300\n",
         {.timeout_in = 300}},
        {"llave buena: solo cifradas por defecto", "LLAVE \"abcdefghijkl\"\n", {.llave = "abcdefghijkl", .cifrado = 1}},
        {"llave con blancos delante de la clave", "  LLAVE \"mi llave 123\" fin\n",
         {.llave = "mi llave 123", .cifrado = 1}},
        {"llave propia con cifrado apagado a mano", "LLAVE \"abcdefghijkl\"\nCIFRADO 0\n", {.llave = "abcdefghijkl"}},
        {"cifrado apagado antes de la llave", "CIFRADO 0\nLLAVE \"abcdefghijkl\"\n", {.llave = "abcdefghijkl"}},
        {"llave de 11", "LLAVE \"abcdefghijk\"\n", {}, true},
        {"llave de 13", "LLAVE \"abcdefghijklm\"\n", {}, true},
        {"llave de 12 bytes no ASCII", "LLAVE \"abcdefghij\xc3\xb1\"\n", {}, true},
        {"llave con DEL", "LLAVE \"abcdefghijk\x7f\"\n", {}, true},
        {"llave con tabulador", "LLAVE \"abcdefghijk\t\"\n", {}, true},
        {"llave sin cierre", "LLAVE \"abcdefghijkl\n", {}, true},
        {"llave mala tras una buena", "LLAVE \"abcdefghijkl\"\nLLAVE \"corta\"\n",
         {.llave = "abcdefghijkl", .cifrado = 1}, true},
        {"descubrimiento apagado", "DESCUBRIR 0\n", {.descubrir = 0}},
        {"descubrimiento encendido a mano", "DESCUBRIR 1\n", {}},
        {"descubrimiento sin numero: sigue encendido", "DESCUBRIR no\nDESCUBRIR\n", {}},
        {"descubrimiento en minusculas no cuenta", "descubrir 0\n", {}},
        {"gana el ultimo DESCUBRIR", "DESCUBRIR 0\nDESCUBRIR 1\n", {}},
        {"unirse apagado", "UNIRSE 0\n", {.unirse = 0}},
        {"unirse encendido a mano", "UNIRSE 1\n", {}},
        {"unirse sin numero: sigue encendido", "UNIRSE no\nUNIRSE\n", {}},
        {"unirse en minusculas no cuenta", "unirse 0\n", {}},
        {"unirse apagado no apaga el descubrimiento", "UNIRSE 0\nDESCUBRIR 1\n", {.unirse = 0}},
        {"historial apagado", "HISTORIAL 0\n", {.historial = 0}},
        {"historial encendido a mano", "HISTORIAL 1\n", {}},
        {"historial sin numero: sigue encendido", "HISTORIAL no\nHISTORIAL\n", {}},
        {"gana el ultimo HISTORIAL", "HISTORIAL 0\nHISTORIAL 5\n", {}},
        {"solo cifradas", "CIFRADO 1\n", {.cifrado = 1}},
        {"cifrado apagado a mano", "CIFRADO 0\n", {}},
        {"cifrado sin numero: sigue apagado", "CIFRADO si\nCIFRADO\n", {}},
        {"gana el ultimo CIFRADO", "CIFRADO 1\nCIFRADO 0\n", {}},
        {"carpeta de descargas", "DESCARGAS \"/home/ana/Bajadas\"\n", {.descargas = "/home/ana/Bajadas"}},
        {"carpeta con blancos delante y cola", "  DESCARGAS  \"/a b/c\" \n", {.descargas = "/a b/c"}},
        {"carpeta con comillas: hasta la ultima", "DESCARGAS \"/x \"y\"\"\n", {.descargas = "/x \"y\""}},
        {"carpeta vacia: la de siempre", "DESCARGAS \"/a\"\nDESCARGAS \"\"\n", {}},
        {"carpeta relativa ignorada", "DESCARGAS \"Bajadas\"\n", {}, false, true},
        {"carpeta relativa no borra la buena", "DESCARGAS \"/a\"\nDESCARGAS \"b\"\n", {.descargas = "/a"}, false,
         true},
        {"carpeta sin comillas de cierre", "DESCARGAS \"/a\nDESCARGAS /b\n", {}},
        {"carpeta en minusculas no cuenta", "descargas \"/a\"\n", {}},
        {"carpeta cortada en trozos no cuenta", "DESCARGAS \"/" + std::string(600, 'd') + "\"\n", {}},
        {"archivos de nadie", "ARCHIVOS 0\n", {.aceptar_archivos = 0}},
        {"archivos de todos a mano", "ARCHIVOS 1\n", {}},
        {"archivos sin numero: de todos", "ARCHIVOS nadie\nARCHIVOS\n", {}},
        {"gana el ultimo ARCHIVOS", "ARCHIVOS 0\nARCHIVOS 2\n", {}},
    };
    for (const Caso &caso : casos) {
        SCOPED_TRACE(caso.que);
        // The file is loaded over values that differ from the defaults, so a rejected line shows
        // as the default and not as what was there before.
        std::string salida = Cargar(caso.contenido);
        Comprobar_Registro(caso.esperado);
        EXPECT_EQ(caso.llave_ignorada, salida.find("Llave de configuracion ignorada\n") != std::string::npos)
            << salida;
        EXPECT_EQ(caso.carpeta_ignorada,
                  salida.find("Carpeta de descargas de configuracion ignorada\n") != std::string::npos)
            << salida;
        // The nick is announced only when the file sets it. With two NOMBRE lines the last one
        // must be among those printed.
        if (caso.esperado.usar_hostname == 0) {
            EXPECT_NE(std::string::npos, salida.find("Nombre " + std::string(caso.esperado.nombre) + "\n"))
                << salida;
        }
        // A line that is ignored or out of range is not a failed load: even the cases with a
        // refused key or folder must not print "Fallo".
        EXPECT_EQ(std::string::npos, salida.find("Fallo")) << salida;
    }
}

TEST_F(Configuracion_Fichero, MasDeTreintaContactosSeQuedanLosTreintaPrimeros)
{
    std::string contenido;
    Contactos esperados;
    // Two more contacts than fit. Each has its own nick and address, so the comparison shows which
    // ones were kept and not just how many.
    for (int i = 0; i < MAX_CONTACTOS + 2; i++) {
        std::string nombre = "c" + std::to_string(i);
        std::string ip = "10.0.0." + std::to_string(i);
        contenido += "CONTACTO \"" + nombre + "\" " + ip + "\n";
        if (i < MAX_CONTACTOS)
            esperados.emplace_back(nombre, ip);
    }
    contenido += "TIMEOUT_IN 300\n";  // lines after the dropped contacts still count
    Cargar(contenido);
    Comprobar_Registro({.contactos = esperados, .timeout_in = 300});
}

TEST_F(Configuracion_Fichero, SinFicheroQuedanLosValoresPorDefecto)
{
    struct Caso {
        const char *que;
        // The relative name is looked up in the temporary directory, because SetUp made it the
        // working directory. A null path is accepted and printed as an empty text.
        const char *ruta;  // NULL or relative to the test directory
        const char *impresa;
    } casos[] = {
        {"no existe", "no-existe.conf", "no-existe.conf"},
        {"sin directorio de usuario", "", ""},
        {"sin ruta", nullptr, ""},
    };
    for (const Caso &caso : casos) {
        SCOPED_TRACE(caso.que);
        Ensuciar_Registro();
        std::string salida;
        {
            // The inner block ends the capture before the checks run, so their messages are not
            // taken for the loader's output.
            Captura_Salida captura;
            Carga_Configuracion(caso.ruta);
            salida = captura.Texto();
        }
        // A load that can't open its file still resets the record to the defaults, and the nick
        // still stays as it was.
        Comprobar_Registro({});
        EXPECT_EQ(std::string("Abriendo configuracion de \"") + caso.impresa + "\"\nFallo abriendo configuracion\n",
                  salida);
    }
}

TEST_F(Configuracion_Fichero, GuardarSinDondeNoCreaNada)
{
    ASSERT_EQ(0, g_mkdir((dir + "/es-un-directorio").c_str(), 0755));
    // The directory has something inside, so the loop can check that a save aimed at it leaves its
    // content alone.
    Escribir_Fichero(dir + "/es-un-directorio/dentro", "dentro");
    struct Caso {
        const char *que;
        std::string ruta;
    } casos[] = {
        {"sin directorio de usuario", ""},
        {"directorio inexistente", dir + "/no-existe/.parlox.conf"},
        {"la ruta es un directorio", dir + "/es-un-directorio"},
    };
    Poner_Registro({.usar_hostname = 0, .nombre = "Pepe", .contactos = {{"Ana", "10.0.0.1"}}});
    // The working directory is this same one, so a stray file made for the empty path would show
    // in the listing too.
    const std::vector<std::string> antes = Entradas(dir);
    for (const Caso &caso : casos) {
        SCOPED_TRACE(caso.que);
        EXPECT_EQ("Guardando configuracion en \"" + caso.ruta + "\"\nFallo guardando configuracion\n",
                  Guardar(caso.ruta));
        EXPECT_EQ(antes, Entradas(dir));
        EXPECT_EQ("dentro", Leer_Fichero(dir + "/es-un-directorio/dentro"));
    }
}

TEST_F(Configuracion_Fichero, GuardarPorUnEnlaceEscribeEnSuDestinoYElEnlaceQueda)
{
    struct Enlace {
        const char *ruta;    // in the case's directory
        // Relative texts are resolved from the directory that holds the link, as the system does:
        // "../repo/parlox.conf" in home leads to repo beside it.
        const char *apunta;  // as the link holds it; a leading '/' stands for the case's directory
    };
    struct Caso {
        const char *que;
        std::vector<Enlace> enlaces;  // the first is the settings path
        // Relative to the case's directory, and NULL for the loop, which has no end.
        const char *destino;          // the file at the end of the chain
        // `existia` says whether the target is written before the save, and `guarda` whether the
        // save must succeed. A broken link whose directory exists has them as false and true: the
        // save creates the target.
        bool existia, guarda;
    } casos[] = {
        {"enlace absoluto a otro directorio", {{"home/.parlox.conf", "/repo/parlox.conf"}}, "repo/parlox.conf", true, true},
        {"enlace relativo", {{"home/.parlox.conf", "../repo/parlox.conf"}}, "repo/parlox.conf", true, true},
        {"cadena de dos enlaces",
         {{"home/.parlox.conf", "enlace2"}, {"home/enlace2", "../repo/parlox.conf"}}, "repo/parlox.conf", true, true},
        {"enlace roto: el destino se crea", {{"home/.parlox.conf", "../repo/nuevo.conf"}}, "repo/nuevo.conf", false, true},
        {"enlace roto a un directorio que no existe", {{"home/.parlox.conf", "../falta/nuevo.conf"}}, "falta/nuevo.conf",
         false, false},
        {"bucle de enlaces", {{"home/.parlox.conf", "bucle"}, {"home/bucle", ".parlox.conf"}}, NULL, false, false},
    };
    const std::string viejo = "TIMEOUT_IN 1\nTIMEOUT_OUT 1\n";
    Poner_Registro({.usar_hostname = 0, .nombre = "Pepe"});
    int n = 0;
    for (const Caso &caso : casos) {
        SCOPED_TRACE(caso.que);
        // Each case gets a directory of its own, caso0, caso1 and so on, so the links of one can't
        // affect another.
        const std::string base = dir + "/caso" + std::to_string(n++);
        ASSERT_EQ(0, g_mkdir_with_parents((base + "/home").c_str(), 0755));
        ASSERT_EQ(0, g_mkdir_with_parents((base + "/repo").c_str(), 0755));
        if (caso.existia)
            Escribir_Fichero(base + "/" + caso.destino, viejo);
        std::vector<std::string> textos;
        for (const Enlace &e : caso.enlaces) {
            // Keeps the exact text put in each link, with the case's directory in front of
            // absolute ones, to compare it after the save.
            textos.push_back(e.apunta[0] == '/' ? base + e.apunta : e.apunta);
            // symlink does not require its target to exist, so broken links and loops can be made
            // in the same way as the others.
            ASSERT_EQ(0, symlink(textos.back().c_str(), (base + "/" + e.ruta).c_str()));
        }
        const std::vector<std::string> home_antes = Entradas(base + "/home");
        const std::string enlace = base + "/" + caso.enlaces[0].ruta;

        EXPECT_EQ("Guardando configuracion en \"" + enlace + "\"\n" +
                      (caso.guarda ? "" : "Fallo guardando configuracion\n"),
                  Guardar(enlace));

        for (size_t i = 0; i < caso.enlaces.size(); i++) {
            // Returns NULL if the path is no longer a link, which is what a save that renamed a
            // new file over it would cause. Each link of a chain is checked, not just the first.
            gchar *apunta = g_file_read_link((base + "/" + caso.enlaces[i].ruta).c_str(), NULL);
            EXPECT_EQ(textos[i], apunta ? apunta : "(ya no es un enlace)") << caso.enlaces[i].ruta;
            g_free(apunta);
        }
        EXPECT_EQ(home_antes, Entradas(base + "/home")) << "nothing left beside the link";
        if (caso.destino != NULL) {
            std::string destino = base + "/" + caso.destino;
            // The expected text differs from `viejo`, so a save that reported success but left the
            // target alone would fail here. When the save must fail, the target was never there
            // and must not appear.
            if (caso.guarda)
                EXPECT_EQ("NOMBRE \"Pepe\"\nTIMEOUT_IN 200\nTIMEOUT_OUT 200\n", Leer_Fichero(destino));
            else
                EXPECT_FALSE(g_file_test(destino.c_str(), G_FILE_TEST_EXISTS));
        }
        std::vector<std::string> repo;
        // Builds the exact listing expected in repo: the target without its "repo/" prefix of 5
        // characters, or nothing when the target is elsewhere or there is none.
        if (caso.destino != NULL && (caso.existia || caso.guarda) && std::string(caso.destino).rfind("repo/", 0) == 0)
            repo.push_back(std::string(caso.destino).substr(5));
        EXPECT_EQ(repo, Entradas(base + "/repo")) << "no temporary file left beside the target";
    }
}

TEST_F(Configuracion_Fichero, EnUnDirectorioSinEscrituraElFicheroSeReescribeEnSuSitio)
{
    struct Caso {
        const char *que;
        bool enlace;  // the settings path is a link to the file; otherwise the file itself
        bool existia;
        // The modes are deliberately distinct. 0640 and 0604 let the owner write, while 0444 stops
        // even the owner, so that file can't be rewritten in place.
        mode_t modo;  // of the file, when it exists
        bool guarda;
    } casos[] = {
        {"enlace a un fichero con escritura", true, true, 0640, true},
        {"el propio fichero, con escritura", false, true, 0604, true},
        {"enlace a un fichero de solo lectura", true, true, 0444, false},
        {"enlace a un fichero que no existe", true, false, 0, false},
    };
    const std::string viejo = "TIMEOUT_IN 1\nTIMEOUT_OUT 1\n";
    Poner_Registro({.usar_hostname = 0, .nombre = "Pepe"});
    int n = 0;
    for (const Caso &caso : casos) {
        SCOPED_TRACE(caso.que);
        const std::string base = dir + "/caso" + std::to_string(n++);
        const std::string ajustes = base + "/home/.parlox.conf";
        const std::string destino = caso.enlace ? base + "/repo/parlox.conf" : ajustes;
        // The directory closed is the one that really holds the file: repo when the settings path
        // is a link, home otherwise.
        const std::string cerrado = base + (caso.enlace ? "/repo" : "/home");
        ASSERT_EQ(0, g_mkdir_with_parents((base + "/home").c_str(), 0755));
        ASSERT_EQ(0, g_mkdir_with_parents((base + "/repo").c_str(), 0755));
        if (caso.existia) {
            Escribir_Fichero(destino, viejo);
            ASSERT_EQ(0, chmod(destino.c_str(), caso.modo));
        }
        if (caso.enlace) {
            ASSERT_EQ(0, symlink("../repo/parlox.conf", ajustes.c_str()));
        }
        // Without write permission a directory refuses new names and renames, but a file already
        // in it can still be opened for writing if its own mode allows it. It is closed after the
        // file and link are made, as neither could be created later.
        ASSERT_EQ(0, chmod(cerrado.c_str(), 0555));
        const std::vector<std::string> antes = Entradas(cerrado);
        std::string impreso;
        {
            // A process that skips permission checks, as root does, would not notice the closed
            // directory and the case would prove nothing. The block limits the change to the save
            // itself.
            Sin_Saltar_Permisos sin_saltar;
            ASSERT_TRUE(sin_saltar.Bajados());
            // Checks the condition instead of assuming it: here an attempt to make a file has to
            // fail before the save is tried.
            ASSERT_FALSE(Admite_Ficheros(cerrado)) << "the directory still takes new files";
            impreso = Guardar(ajustes);
        }
        // Opened again so that the entries inside can be removed afterwards, which needs write
        // permission on the directory.
        ASSERT_EQ(0, chmod(cerrado.c_str(), 0755));

        EXPECT_EQ("Guardando configuracion en \"" + ajustes + "\"\n" +
                      (caso.guarda ? "" : "Fallo guardando configuracion\n"),
                  impreso);
        EXPECT_EQ(antes, Entradas(cerrado)) << "nothing made or left in the directory";
        if (caso.enlace) {
            EXPECT_TRUE(g_file_test(ajustes.c_str(), G_FILE_TEST_IS_SYMLINK)) << "the link went";
        }
        if (caso.existia) {
            // A save that fails must leave the old text whole. One that works has to replace it
            // all, even though no temporary file could be made.
            EXPECT_EQ(caso.guarda ? "NOMBRE \"Pepe\"\nTIMEOUT_IN 200\nTIMEOUT_OUT 200\n" : viejo, Leer_Fichero(destino));
            struct stat datos;
            ASSERT_EQ(0, stat(destino.c_str(), &datos));
            // Rewriting in place must not alter the mode, so 0640 and 0604 come out as they went
            // in, and so does 0444 after the failed save.
            EXPECT_EQ(caso.modo, datos.st_mode & 07777);
        }
    }
}

TEST_F(Configuracion_Fichero, FalloAlEscribirConservaElFicheroAnterior)
{
    const std::string viejo = "NOMBRE \"Viejo\"\nTIMEOUT_IN 200\nTIMEOUT_OUT 200\n";
    // About 7.5 kB to write, more than the small limit and less than the large one; each line stays
    // within the 254 characters the loader reads at once.
    Contactos muchos;
    // Each line takes about 250 bytes, so thirty come to some 7.5 kB. From the 27th on the letters
    // repeat, and the address still tells those contacts apart.
    for (int i = 0; i < MAX_CONTACTOS; i++)
        muchos.emplace_back(std::string(230, 'a' + i % 26), "10.0.0." + std::to_string(i));
    const std::string salida = dir + "/salida.txt";

    struct Caso {
        const char *que;
        // 1 << 20 is 1 MiB, far above the text to write. With 1000 the write stops around the
        // fourth contact.
        rlim_t limite;  // largest file size the saving process may write
        bool falla;
        // In this mode the old text is overwritten directly, so after a failed write it has to be
        // put back, and it is short enough to fit within the limit.
        bool en_su_sitio;  // the directory takes no new file: the file is rewritten in place
    } casos[] = {
        {"cabe", 1 << 20, false, false},
        {"no cabe", 1000, true, false},  // the messages printed still fit
        {"cabe, en su sitio", 1 << 20, false, true},
        {"no cabe, en su sitio: vuelve el texto anterior", 1000, true, true},
    };
    for (const Caso &caso : casos) {
        SCOPED_TRACE(caso.que);
        Escribir_Fichero(fichero, viejo);
        // Created in advance because the child could not make it once the directory is closed. It
        // is also one of the two names expected in the final listing.
        Escribir_Fichero(salida, "");
        ASSERT_EQ(0, chmod(dir.c_str(), caso.en_su_sitio ? 0555 : 0755));
        Poner_Registro({.usar_hostname = 0, .nombre = "Nuevo", .contactos = muchos});
        // Text still waiting in the buffer would be copied into the child by fork and could be
        // printed twice.
        fflush(stdout);
        // The save runs in a child because a lowered hard limit can't be raised again by an
        // ordinary process, and it would apply to the tests that follow.
        pid_t hijo = fork();
        ASSERT_NE(-1, hijo);
        if (hijo == 0) {
            // Past the limit a write fails with EFBIG instead of killing the process.
            signal(SIGXFSZ, SIG_IGN);
            // The soft and the hard limit are both set to the same value. The limit applies to
            // each file the child writes, including the one that receives its messages.
            struct rlimit limite = {caso.limite, caso.limite};
            // Opened before the limit and the loss of privileges take effect, and then put in
            // place of standard output, so what the save prints can be read by the parent.
            int fd = open(salida.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (fd < 0 || dup2(fd, STDOUT_FILENO) < 0 || setrlimit(RLIMIT_FSIZE, &limite) != 0)
                _exit(2);
            Sin_Saltar_Permisos sin_saltar;
            // The case only makes sense if the directory refuses new files exactly when
            // en_su_sitio is true; equal answers mean the setup did not work. The trial file is
            // empty, so the size limit does not affect it.
            if (!sin_saltar.Bajados() || Admite_Ficheros(dir) == caso.en_su_sitio)
                _exit(3);
            Guarda_Configuracion(fichero.c_str());
            // Ends the child at this point, so it never goes on to the checks below or to the
            // fixture's teardown, which belong to the parent.
            _exit(0);
        }
        int estado = 0;
        ASSERT_EQ(hijo, waitpid(hijo, &estado, 0));
        // Done before the child's result is checked, because a failed ASSERT leaves the function
        // and the directory would stay closed.
        ASSERT_EQ(0, chmod(dir.c_str(), 0755));
        // Codes 2 and 3 mean the child could not prepare the case, not that the save failed. The
        // raw status is printed, where the code is in the second byte: 2 appears as 512 and 3 as
        // 768.
        ASSERT_TRUE(WIFEXITED(estado) && WEXITSTATUS(estado) == 0) << estado;

        std::string impreso = Leer_Fichero(salida);
        EXPECT_EQ(caso.falla, impreso.find("Fallo guardando configuracion\n") != std::string::npos) << impreso;
        // After a failure the previous file must be there byte for byte. After a success it is
        // loaded again over other values, which shows that the thirty long contacts were written
        // whole.
        if (caso.falla) {
            EXPECT_EQ(viejo, Leer_Fichero(fichero));
        } else {
            Ensuciar_Registro();
            Cargar_Fichero();
            Comprobar_Registro({.usar_hostname = 0, .nombre = "Nuevo", .contactos = muchos});
        }
        // No temporary file may remain, not even when the write was cut off halfway.
        EXPECT_EQ((std::vector<std::string>{".parlox.conf", "salida.txt"}), Entradas(dir));
    }
}

TEST_F(Configuracion_Fichero, ComillasEnElNickSeEscribenTalCualYSeLeenHastaLaComilla)
{
    // The writer does not escape quotes, so such a nick does not survive a save and load: "Pe"pe"
    // is read only up to the second quote and gives Pe. A folder is read up to the last quote
    // instead, which is why it can contain them.
    Poner_Registro({.usar_hostname = 0, .nombre = "Pe\"pe", .contactos = {{"A\"na", "10.0.0.1"}}});
    Guardar(fichero);
    EXPECT_EQ("NOMBRE \"Pe\"pe\"\nCONTACTO \"A\"na\" 10.0.0.1\nTIMEOUT_IN 200\nTIMEOUT_OUT 200\n", Leer_Fichero(fichero));
    Ensuciar_Registro();
    Cargar_Fichero();
    EXPECT_STREQ("Pe", Get_Config()->nombre);
    // Uses ASSERT because the next line reads entry 0, which means something only if there is one
    // contact.
    ASSERT_EQ(1, Get_Config()->agenda.num_contactos);
    EXPECT_STREQ("A", Get_Config()->agenda.contactos[0].nombre);
}

}  // namespace

TEST(FicheroConfiguracion, IsInTheHomeDirectory)
{
    // The path is worked out by this call and only read by the next, so the order matters. It is
    // compared with the home directory of the tests.
    Set_fichero_configuracion();
    EXPECT_EQ(std::string(Get_fichero_configuracion()), Home_Pruebas() + "/.parlox.conf");
}

TEST(CarpetaDescargas, OnlyAbsolutePathsThatFitTheirLineAreTakenAndEmptyMeansTheDesktopsFolder)
{
    Configuracion *config = Get_Config();
    g_strlcpy(config->descargas, "/antes", sizeof config->descargas);
    // The longest folder that fits: TAM_CARPETA_DESCARGAS - 1 bytes and the terminator. One more
    // letter, as in the third case, is refused and not cut.
    const std::string larga = "/" + std::string(TAM_CARPETA_DESCARGAS - 2, 'c');
    struct Caso {
        std::string ruta;
        // 1 when the folder is taken and 0 when refused. A line break is refused because the
        // folder is kept on a single line of the settings file.
        int tomada;
    } casos[] = {
        {"/home/ana/Bajadas", 1},
        {larga, 1},
        {larga + "c", 0},
        {"relativa/x", 0},
        {"/con\nsalto", 0},
        {"", 1},
    };
    for (const Caso &c : casos) {
        SCOPED_TRACE(c.ruta);
        // Noted anew for each case, as a refusal must leave what the previous case set: after
        // `larga` is taken, the three refusals that follow keep it. The last case empties the
        // field, which the checks below depend on.
        std::string antes = config->descargas;
        EXPECT_EQ(Poner_Carpeta_Descargas(c.ruta.c_str()), c.tomada);
        EXPECT_EQ(std::string(config->descargas), c.tomada ? c.ruta : antes);
    }

    // Empty: ~/Descargas while the desktop names no download folder, then the one its
    // user-dirs.dirs names (GLib keeps a folder once read, so the file comes second).
    const std::string dirs = std::string(g_get_user_config_dir()) + "/user-dirs.dirs";
    // The first half needs the desktop to name no folder, so a file already there would make its
    // result meaningless.
    ASSERT_FALSE(g_file_test(dirs.c_str(), G_FILE_TEST_EXISTS));
    // The result is an allocated string that the caller frees, whichever source the folder came
    // from.
    char *en_uso = Carpeta_Descargas_En_Uso();
    EXPECT_EQ(std::string(en_uso), std::string(g_get_home_dir()) + "/Descargas");
    g_free(en_uso);
    ASSERT_EQ(g_mkdir_with_parents(g_get_user_config_dir(), 0700), 0);
    Escribir_Fichero(dirs, "XDG_DOWNLOAD_DIR=\"$HOME/Bajadas\"\n");
    // Makes GLib read the file just written. Without it the earlier answer, that there is no such
    // folder, could remain in force.
    g_reload_user_special_dirs_cache();
    en_uso = Carpeta_Descargas_En_Uso();
    EXPECT_EQ(std::string(en_uso), std::string(g_get_home_dir()) + "/Bajadas");
    g_free(en_uso);
    // Removed so that a later run of this test in the same home finds no file, as the check at its
    // start demands.
    EXPECT_EQ(unlink(dirs.c_str()), 0);
    // A folder set in the record wins over the desktop's: GLib still has ~/Bajadas loaded at this
    // point and it must not be used.
    ASSERT_EQ(Poner_Carpeta_Descargas("/srv/recibidos"), 1);
    en_uso = Carpeta_Descargas_En_Uso();
    EXPECT_STREQ(en_uso, "/srv/recibidos");
    g_free(en_uso);
    // The record is shared by the whole program, so the field goes back to empty, its default, for
    // the tests that come after.
    config->descargas[0] = '\0';
}
