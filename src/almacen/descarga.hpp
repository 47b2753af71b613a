// Where received files go and how one is written: under the download folder, in a folder per
// sender, as "nombre.part" until its SHA-256 checks, then under its own name without ever taking
// the place of a file already there. Nothing in the download tree is followed out of it.
#pragma once

#include <glib.h>

#include "manifiesto.hpp"

// The download folder (g_free it): `ajuste` ("Carpeta de descargas") when not empty, else the
// desktop's download folder (unless it is the home folder, which turns it off), else ~/Descargas.
char *Carpeta_Descargas(const char *ajuste);

// A sender's nick as one folder name (`area`, at least MAX_LONG_COMPONENTE + 1 bytes), obeying
// Nombre_Valido: a valid nick is kept as it is; bytes that are not UTF-8 become U+FFFD, every '/',
// control, format or separator character '_', a leading '.' '_' (no hidden folder, no "." or
// ".."), and it is cut at a character to fit; an empty nick is "desconocido".
void Carpeta_Remitente(const char *nick, char *area, gsize tam);

struct Destino;

// Starts writing `ruta` (a path a manifest vouched for) of `tamanho` bytes, sent by `remitente`,
// under `base`: checks that its file system has room for it, creates the folders it lacks and a new
// empty "nombre.part" of its size (mode 0600, sparse). NULL and a Spanish reason when there is no
// room (nothing is left behind), a folder in the way is a link or no folder, or the .part already
// exists.
Destino *Destino_Abrir(const char *base, const char *remitente, const char *ruta, guint64 tamanho, char *motivo,
                       gsize tam);
// The same to go on with a transfer a previous run left: an existing .part keeps its bytes (its
// length is set to `tamanho`), and only what it does not hold yet needs room; without one it starts
// anew.
Destino *Destino_Reanudar(const char *base, const char *remitente, const char *ruta, guint64 tamanho, char *motivo,
                          gsize tam);

// Writes `largo` bytes at `desde`: 0, or the errno (ENOSPC, EIO, ...; EINVAL for a range past the
// file's end). Safe from any thread.
int Destino_Escribir(Destino *destino, guint64 desde, const guint8 *datos, gsize largo);
// Whether the range on disk hashes to `hash`: 1 it does, 0 it does not, -1 it could not be read.
// Safe from any thread.
int Destino_Verificar_Bloque(Destino *destino, guint64 desde, gsize largo, const guint8 hash[LONG_HASH_ARCHIVO]);

// Hashes the whole file (off the main loop: it reads all of it). When it is `hash`, makes it
// readable (0644) and gives it its name, or the first of "nombre (1).ext", "nombre (2).ext", ...
// that is free at that moment, and copies the name taken to `final` (`tam_final` bytes): 1.
// Otherwise 0 and the reason: a file that does not hash to `hash` or cannot be read is deleted; one
// that checks but cannot be named stays as its .part. The Destino is gone either way.
int Destino_Terminar(Destino *destino, const guint8 hash[LONG_HASH_ARCHIVO], char *final, gsize tam_final, char *motivo,
                     gsize tam);
// The .part's name in its folder (`area`, MAX_LONG_COMPONENTE + 1 bytes), for readers of their own.
void Destino_Nombre_Parte(const Destino *destino, char *area, gsize tam);

// Deletes the .part; the Destino is gone.
void Destino_Descartar(Destino *destino);
// Closes the .part and keeps it for Destino_Reanudar; the Destino is gone.
void Destino_Cerrar(Destino *destino);

// The name `nombre` takes when `n` copies are already there: "informe.pdf", 1 → "informe (1).pdf";
// a name without extension (or a leading dot only) gets " (n)" at its end. Cut at a character so it
// stays within MAX_LONG_COMPONENTE bytes. `area` holds MAX_LONG_COMPONENTE + 1 bytes.
void Nombre_Numerado(const char *nombre, int n, char *area, gsize tam);
