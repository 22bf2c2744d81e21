/* The relocatable link of a loadable module: the export entries, one
 * section per symbol, become one table sorted by name. */
SECTIONS
{
    __ksymtab 0 : { *(SORT(___ksymtab+*)) }
}
