// The .NET binding's hand-written part: the login that TalvoBox stands for,
// Dispose, the failure as an exception, the Bitstream value, and the checks
// and conversions the generated methods of Talvo.cs call.
using System;
using System.Runtime.InteropServices;
using System.Text;

namespace Talvo
{
    /// <summary>
    /// A failed call: the export, its error code (read from GetLastTalvoError, which
    /// clears it) and the code's text from GetErrorString.
    /// </summary>
    [Serializable]
    public class TalvoException : Exception
    {
        /// <summary>The error code; a box's own refusal code passes through as its number.</summary>
        public TalvoErrorCode Code { get; private set; }

        /// <summary>The text of the code as GetErrorString gives it, with plain newlines.</summary>
        public string Text { get; private set; }

        /// <summary>The export that failed.</summary>
        public string Export { get; private set; }

        /// <summary>A failure of <paramref name="export"/> with its code and text.</summary>
        public TalvoException(string export, TalvoErrorCode code, string text)
            : base(export + " failed with error " + (int)code + ": " + text.Replace("\n", " "))
        {
            Export = export;
            Code = code;
            Text = text;
        }
    }

    /// <summary>
    /// A block of bits with the header values of its record.  Every field is checked
    /// here, when it is made, so that a Bitstream handed to the box is always sound.
    /// </summary>
    public sealed class Bitstream
    {
        private readonly byte[] data;

        /// <summary>The block: (Bits + 7) / 8 bytes.</summary>
        public byte[] Data { get { return (byte[])data.Clone(); } }

        /// <summary>The number of bits, 0 to 65535.</summary>
        public int Bits { get; private set; }

        /// <summary>First header byte, 0 to 255 (SetOutputBitStream only).</summary>
        public int Byte1 { get; private set; }

        /// <summary>First header word, 0 to 65535.</summary>
        public int Word1 { get; private set; }

        /// <summary>Second header word, 0 to 65535 (SetOutputBitStream only).</summary>
        public int Word2 { get; private set; }

        /// <summary>Second header byte, 0 to 255 (SetOutputBitStream only).</summary>
        public int Byte2 { get; private set; }

        /// <summary>A bitstream of <paramref name="data"/>; <paramref name="bits"/> -1 means every bit of it.</summary>
        /// <exception cref="ArgumentOutOfRangeException">A field outside its range, or more bits than the data holds.</exception>
        public Bitstream(byte[] data, int bits = -1, int byte1 = 0, int word1 = 0, int word2 = 0, int byte2 = 0)
        {
            if (data == null)
                throw new ArgumentNullException("data");
            if (bits == -1)
                bits = 8 * data.Length;
            TalvoBox.CheckRange("Bitstream", "bits", bits, 0, 65535);
            TalvoBox.CheckRange("Bitstream", "byte1", byte1, 0, 255);
            TalvoBox.CheckRange("Bitstream", "word1", word1, 0, 65535);
            TalvoBox.CheckRange("Bitstream", "word2", word2, 0, 65535);
            TalvoBox.CheckRange("Bitstream", "byte2", byte2, 0, 255);
            CheckBits("Bitstream", "bits", bits, data.Length);
            this.data = TalvoBox.Prefix(data, (bits + 7) / 8);
            Bits = bits;
            Byte1 = byte1;
            Word1 = word1;
            Word2 = word2;
            Byte2 = byte2;
        }

        internal static void CheckBits(string export, string name, int bits, int bytes)
        {
            if ((bits + 7) / 8 > bytes)
                throw new ArgumentOutOfRangeException(name, bits, string.Format(
                    "{0}: {1} bits need {2} data bytes, {3} given", export, bits, (bits + 7) / 8, bytes));
        }

        /// <summary>The fields as the tool shows them.</summary>
        public override string ToString()
        {
            return string.Format("byte1={0}  word1={1}  word2={2}  byte2={3}  bits={4}  data={5}", Byte1, Word1, Word2,
                                 Byte2, Bits, data.Length == 0 ? "(none)" : BitConverter.ToString(data).Replace('-', ' '));
        }

        /// <summary>Equal when the fields and the data are equal.</summary>
        public override bool Equals(object obj)
        {
            Bitstream o = obj as Bitstream;
            return o != null && o.ToString() == ToString();
        }

        /// <summary>A hash of the fields.</summary>
        public override int GetHashCode()
        {
            return ToString().GetHashCode();
        }
    }

    /// <summary>
    /// The box, logged in: one method per export of the library, in its own name,
    /// with every argument checked against its documented range before anything is
    /// sent (ArgumentOutOfRangeException) and a failure raised as a TalvoException.
    /// The library drives one box per process (one login, one port), so one TalvoBox
    /// is open at a time; Dispose logs out.
    /// <code>
    /// using (var box = new TalvoBox())
    /// {
    ///     Console.WriteLine(box.GetSystemID());
    ///     box.SetProgrammableVoltageSupply(125);
    /// }
    /// </code>
    /// </summary>
    public sealed partial class TalvoBox : IDisposable
    {
        // One lock for the process: a call and the reading of its error code belong
        // together, whatever other threads call in between.
        private static readonly object Sync = new object();
        private static TalvoBox open;
        private bool disposed;

        /// <summary>
        /// Logs in with <paramref name="loginId"/> on the configured port, or on
        /// <paramref name="port"/> (COM1 to COM9) at <paramref name="rate"/> baud for this
        /// process only (SetComSettings with persist 0) when either is given.
        /// </summary>
        /// <exception cref="InvalidOperationException">Another TalvoBox is open in this process.</exception>
        /// <exception cref="TalvoException">The login failed; nobody is logged in afterwards.</exception>
        public TalvoBox(string port = null, int rate = 0, int loginId = 1)
        {
            lock (Sync)
            {
                if (open != null && NativeMethods.AnyLoggedIn() == 0)
                    open.disposed = true;  // its login was ended by another way
                if (open != null && !open.disposed)
                    throw new InvalidOperationException(
                        "a TalvoBox is open in this process, and the library drives one box per process (one login, " +
                        "one port): dispose of it first; for several boxes run one process per box");
                if (port != null || rate != 0)
                {
                    string[] now = GetComSettingsText().Split(',');
                    string want = (port ?? now[0]) + "," + (rate != 0 ? rate.ToString() : now[1]);
                    if (NativeMethods.SetComSettings(Latin1("SetComSettings", "settings", want), 0) == 0)
                        throw Failure("SetComSettings");
                }
                if (NativeMethods.Login(loginId) == 0)
                {
                    TalvoException failed = Failure("Login");
                    // A failed login can leave its id and the port behind.
                    if (NativeMethods.AnyLoggedIn() != 0)
                        NativeMethods.Logout();
                    throw failed;
                }
                open = this;
            }
        }

        /// <summary>Logs out (once); a failure of Logout raises TalvoException.</summary>
        public void Close()
        {
            lock (Sync)
            {
                if (disposed)
                    return;
                disposed = true;
                if (open == this)
                    open = null;
                if (NativeMethods.Logout() == 0)
                    throw Failure("Logout");
            }
        }

        /// <summary>Logs out, as Close does, without raising: after it nobody is logged in.</summary>
        public void Dispose()
        {
            try
            {
                Close();
            }
            catch (TalvoException)
            {
                // The login is gone all the same: Logout forgets it whatever the port did.
            }
        }

        private void CheckOpen()
        {
            if (disposed)
                throw new ObjectDisposedException("TalvoBox", "the box was disposed of (logged out)");
        }

        private static string GetComSettingsText()
        {
            byte[] settings = new byte[11];
            NativeMethods.GetComSettings(settings);
            return TextOut(settings);
        }

        // ---- what the generated methods call -----------------------------------

        internal static void CheckRange(string export, string name, long value, long low, long high)
        {
            if (value < low || value > high)
                throw new ArgumentOutOfRangeException(name, value, string.Format(
                    "{0}: {1} is {2}, outside its range {3} to {4}", export, name, value, low, high));
        }

        private static void CheckNotNull(string export, string name, object value)
        {
            if (value == null)
                throw new ArgumentNullException(name, export + ": " + name + " must not be null");
        }

        private static byte[] Latin1(string export, string name, string value)
        {
            byte[] bytes = new byte[value.Length + 1];
            for (int i = 0; i < value.Length; ++i)
            {
                if (value[i] == '\0' || value[i] > '\u00FF')
                    throw new ArgumentOutOfRangeException(name, value, string.Format(
                        "{0}: {1} must be Latin-1 text without a zero character", export, name));
                bytes[i] = (byte)value[i];
            }
            return bytes;
        }

        // A text argument: zero-terminated Latin-1 bytes, in its documented length
        // or set (compared in any letter case); null stays a null pointer.
        private static byte[] TextArg(string export, string name, string value, int maxLength, string[] choices)
        {
            if (value == null)
                return null;
            byte[] bytes = Latin1(export, name, value);
            if (maxLength > 0 && value.Length > maxLength)
                throw new ArgumentOutOfRangeException(name, value, string.Format(
                    "{0}: {1} is \"{2}\", outside its range: at most {3} characters", export, name, value, maxLength));
            if (choices != null && Array.IndexOf(choices, value.ToUpperInvariant()) < 0)
                throw new ArgumentOutOfRangeException(name, value, string.Format(
                    "{0}: {1} is \"{2}\", outside its range: one of {3}", export, name, value, string.Join(", ", choices)));
            return bytes;
        }

        // A block argument: a copy, padded with zero bytes to its documented size.
        private static byte[] BytesArg(string export, string name, byte[] value, int size)
        {
            CheckNotNull(export, name, value);
            if (size > 0 && value.Length > size)
                throw new ArgumentOutOfRangeException(name, value.Length, string.Format(
                    "{0}: {1} is {2} bytes, outside its range: at most {3} bytes", export, name, value.Length, size));
            byte[] copy = new byte[Math.Max(size, value.Length)];
            Array.Copy(value, copy, value.Length);
            return copy;
        }

        internal static byte[] Prefix(byte[] data, int n)
        {
            byte[] head = new byte[Math.Min(n, data.Length)];
            Array.Copy(data, head, head.Length);
            return head;
        }

        // A text the library wrote into a buffer of its documented size: it ends
        // with a zero byte inside the buffer, or the buffer was too small for it.
        private static string TextOut(byte[] buffer)
        {
            int n = Array.IndexOf(buffer, (byte)0);
            if (n < 0)
                throw new InvalidOperationException(string.Format(
                    "the library wrote a text of {0} bytes or more without its end", buffer.Length));
            StringBuilder s = new StringBuilder(n);
            for (int i = 0; i < n; ++i)
                s.Append((char)buffer[i]);
            return s.ToString();
        }

        // A text of the library (GetErrorString's buffer), with plain newlines.
        private static string ErrorText(IntPtr text)
        {
            StringBuilder s = new StringBuilder();
            if (text != IntPtr.Zero)
            {
                for (int i = 0; ; ++i)
                {
                    byte b = Marshal.ReadByte(text, i);
                    if (b == 0)
                        break;
                    s.Append((char)b);
                }
            }
            return s.Replace("\r\n", "\n").ToString();
        }

        // The exception of a failed call: its code, read and so cleared, and its text.
        private static TalvoException Failure(string export)
        {
            byte code = NativeMethods.GetLastTalvoError();
            return new TalvoException(export, (TalvoErrorCode)code, ErrorText(NativeMethods.GetErrorString(code)));
        }

        // The port-locking exports pass on the switch library's result, and it stores no code.
        private static TalvoException SwitchRefused(string export)
        {
            return new TalvoException(export, TalvoErrorCode.Ok, "the switch library refused (it returned 0)");
        }

        // A record's block pinned for the length of a call.
        private sealed class Pin : IDisposable
        {
            private GCHandle handle;
            private readonly byte[] room;

            private Pin(byte[] room)
            {
                this.room = room;
                handle = GCHandle.Alloc(room, GCHandleType.Pinned);
            }

            // The record of a Bitstream, its Data pointing to a pinned copy of the block.
            public static Pin Record(Bitstream stream, out BitstreamRecord record)
            {
                byte[] data = stream.Data;
                Pin pin = new Pin(data.Length == 0 ? new byte[1] : data);
                record = new BitstreamRecord();
                record.Byte1 = (byte)stream.Byte1;
                record.Word1 = (ushort)stream.Word1;
                record.Word2 = (ushort)stream.Word2;
                record.Byte2 = (byte)stream.Byte2;
                record.BlockSize = (ushort)stream.Bits;
                record.Data = pin.handle.AddrOfPinnedObject();
                return pin;
            }

            // An empty record whose Data is room for size bytes of a reply.
            public static Pin Room(int size, out BitstreamRecord record)
            {
                Pin pin = new Pin(new byte[size]);
                record = new BitstreamRecord();
                record.Data = pin.handle.AddrOfPinnedObject();
                return pin;
            }

            // What the library wrote into a record from Room, within the room.
            public Bitstream Received(BitstreamRecord record)
            {
                int n = Math.Min((record.BlockSize + 7) / 8, room.Length);
                return new Bitstream(Prefix(room, n), Math.Min((int)record.BlockSize, 8 * n), record.Byte1, record.Word1,
                                     record.Word2, record.Byte2);
            }

            public void Dispose()
            {
                if (handle.IsAllocated)
                    handle.Free();
            }
        }
    }
}
