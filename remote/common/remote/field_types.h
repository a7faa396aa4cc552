// The class types of message fields, declared for the codec headers.
#pragma once

class tString;
class tStringList;
struct TBinaryBuffer;
class TMemoryStream;
class tBinaryList;
class tVariant;
class tVariantList;
class TValue;
