import { Card, CardTitle, Field, Select, Switch, TextInput } from '../../components/ui.jsx';

const FORMAT_OPTIONS = [
  { value: 'auto', label: 'Automatico' },
  { value: 'csv', label: 'CSV' },
  { value: 'json', label: 'JSON' },
  { value: 'text', label: 'Testo' },
];
const ENCODING_OPTIONS = [
  { value: 'auto', label: 'Automatico' },
  { value: 'utf-8', label: 'UTF-8' },
  { value: 'windows-1252', label: 'Windows-1252' },
];
// The tab is stored as the two characters backslash and t, as the configuration spells it.
const DELIMITER_OPTIONS = [
  { value: 'auto', label: 'Automatico' },
  { value: ';', label: 'Punto e virgola' },
  { value: ',', label: 'Virgola' },
  { value: '\\t', label: 'Tab' },
  { value: '|', label: 'Pipe' },
];
const DECIMAL_OPTIONS = [
  { value: 'auto', label: 'Automatico' },
  { value: ',', label: 'Virgola' },
  { value: '.', label: 'Punto' },
];
const MODE_OPTIONS = [
  { value: 'fallback', label: 'Riserva del Connector' },
  { value: 'history', label: 'Solo storico' },
  { value: 'off', label: 'Disattivata' },
];

// The log folder's settings card. `set(key, value)` writes one field of the working copy; `actions`
// sit in the title row and `children` (the preview) under the switches.
export function LogSettings({ logs: l, set, actions, children }) {
  return (
    <Card>
      <CardTitle title="Log / export locali" subtitle="Riserva quando il Connector non risponde e sorgente per lo storico.">
        {actions}
      </CardTitle>
      <div class="mt-4 flex flex-col gap-4">
        <Switch checked={l.enabled} onChange={(v) => set('enabled', v)} label="Usa i log locali" description="Sola lettura: i file non vengono mai modificati o cancellati." />
        <div class="grid grid-cols-1 gap-3 sm:grid-cols-2 wide:grid-cols-3">
          <Field label="Cartella dei log" class="sm:col-span-2">
            <TextInput class="font-mono text-[12px]" placeholder={'C:\\Cashlogy\\Logs'} value={l.folder} onInput={(e) => set('folder', e.currentTarget.value)} />
          </Field>
          <Field label="Pattern file" hint="Separati da ;">
            <TextInput value={l.pattern} onInput={(e) => set('pattern', e.currentTarget.value)} />
          </Field>
          <Field label="Formato">
            <Select options={FORMAT_OPTIONS} value={l.format} onChange={(e) => set('format', e.currentTarget.value)} />
          </Field>
          <Field label="Encoding">
            <Select options={ENCODING_OPTIONS} value={l.encoding} onChange={(e) => set('encoding', e.currentTarget.value)} />
          </Field>
          <Field label="Separatore CSV">
            <Select options={DELIMITER_OPTIONS} value={l.delimiter} onChange={(e) => set('delimiter', e.currentTarget.value)} />
          </Field>
          <Field label="Separatore decimale">
            <Select options={DECIMAL_OPTIONS} value={l.decimalSeparator} onChange={(e) => set('decimalSeparator', e.currentTarget.value)} />
          </Field>
          <Field label="Modalità">
            <Select options={MODE_OPTIONS} value={l.mode} onChange={(e) => set('mode', e.currentTarget.value)} />
          </Field>
          <Field label="Importa da" hint="Lascia vuoto per tutto">
            <TextInput type="date" value={l.importFrom ?? ''} onInput={(e) => set('importFrom', e.currentTarget.value === '' ? null : e.currentTarget.value)} />
          </Field>
        </div>
        <div class="grid grid-cols-1 gap-2 sm:grid-cols-3">
          <Switch checked={l.hasHeader} onChange={(v) => set('hasHeader', v)} label="Prima riga di intestazione" />
          <Switch checked={l.watch} onChange={(v) => set('watch', v)} label="Sorveglia in continuo" />
          <Switch checked={l.skipProcessed} onChange={(v) => set('skipProcessed', v)} label="Salta file già letti" />
        </div>

        {children}
      </div>
    </Card>
  );
}
