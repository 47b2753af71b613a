// For tests only: the free space the download folder's file system is taken to have.
#pragma once

#include <glib.h>

// From now on Destino_Abrir and Destino_Reanudar see `bytes` free, whatever statvfs says; a negative
// figure goes back to statvfs.
void Destino_Fijar_Espacio_Libre(gint64 bytes);
