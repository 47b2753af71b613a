// The settings record and its file (~/.parlox.conf).
#pragma once

#include "agenda.hpp"
#include "clave.hpp"
#include "util.hpp"

constexpr int TIMEOUT_POR_DEFECTO = 200;  // ms
constexpr int TIMEOUT_MAXIMO = 10000;     // ms; a wait is never longer, nor negative
constexpr int TAM_NOMBRE_CONFIG = 256;
// The download folder's path, terminator included: its line in the file fits the reading area
// (the longest contact line) whole.
constexpr int TAM_CARPETA_DESCARGAS = 509;

struct Configuracion {
    int usar_hostname;               // 1: the nick is the host name; 0: `nombre`
    char nombre[TAM_NOMBRE_CONFIG];  // custom nick, at most MAX_LONG_NOMBRE bytes
    Agenda agenda;
    int timeout_in;                  // ms, 0..TIMEOUT_MAXIMO
    int timeout_out;                 // ms, 0..TIMEOUT_MAXIMO
    char llave[LONG_LLAVE + 1];      // handshake key, 12 printable ASCII characters
    int descubrir;                   // 1: announce and browse on the local network (default)
    int unirse;                      // 1: join the copies found by itself (default)
    int cifrado;                     // 1: only links inside TLS, plain ones refused both ways
    int cifrado_en_fichero;          // the loaded file had a CIFRADO line with the value `cifrado`
    int historial;                   // 1: the conversation is kept on disk and shown at start (default)
    char descargas[TAM_CARPETA_DESCARGAS];  // absolute path of the download folder; "": the default one
    int aceptar_archivos;            // 1: files offered by everyone are shown (default); 0: by nobody
};

Configuracion *Get_Config();
// What "Solo conexiones cifradas" is for `llave` when nobody chose: on with a key of one's own, whose
// bytes must never cross the network in the clear, off with the built-in key everybody holds.
int Cifrado_Por_Defecto(const char *llave);
// Sets the defaults, then applies the file at `fichero` (NULL or unreadable: defaults stand).
void Carga_Configuracion(const char *fichero);
// Writes the record to `fichero` through a temporary file renamed over it; the old file survives
// any failure. When `fichero` is a symbolic link the link stays and the file at its end is replaced
// (created, when the link names a file that does not exist yet). When no file can be made in the
// file's directory, the file is rewritten in place, and its old text put back if that fails.
void Guarda_Configuracion(const char *fichero);
// Sets the download folder: "" for the default one, else an absolute path of at most
// TAM_CARPETA_DESCARGAS - 1 bytes without a line break. Returns 0 and leaves the setting as it was
// for any other path.
int Poner_Carpeta_Descargas(const char *ruta);
// The folder received files go to: the setting, or else the default one, which is the desktop's
// download folder, or ~/Descargas when the desktop names none. g_free them.
char *Carpeta_Descargas_En_Uso();
char *Carpeta_Descargas_Por_Defecto();
// Clamps a time-out into 0..TIMEOUT_MAXIMO.
int Acotar_Timeout(long long ms);

// Configuration path: home directory + "/.parlox.conf". Get gives "" when there is no home
// directory, which no file can be opened at.
void Set_fichero_configuracion();
const char *Get_fichero_configuracion();
